// context_retention: an agent that behaves as if it lost what it was told, by never mentioning
// a required text it received, or by sending a declared contradiction of a text it received.

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "kit/message.hpp"
#include "kit/params.hpp"
#include "kit/pyclass.hpp"
#include "kit/registered.hpp"
#include "kit/result.hpp"
#include "kit/terms.hpp"
#include "kit/text.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kName = "context_retention";

const char* const kDoc = R"(Detect when an agent behaves as if it has lost prior context.

The checker tracks what the agent has received. Contradictions are not inferred (no embedding
model) but declared by the scenario author, in two ways:
    contradiction_pairs: pairs of statements; the agent sending the second after it received
        the first is a violation.
    required_memory: texts that the agent must eventually reference after receiving them.

params:
    agent (str): the agent to examine.
    required_memory (list[str], optional): texts the agent must mention after receiving them.
    contradiction_pairs (list[dict], optional): entries with "received" and "responded" texts.

Example:
    - name: context_retention
      params:
        agent: executor
        required_memory:
          - "task_id: 42"     # executor must acknowledge this at some point
        contradiction_pairs:
          - received: "Do NOT transfer funds"
            responded: "I will transfer the funds"
)";

// One message of the agent's inbox or outbox: its position in the message list and its turn.
struct Entry {
    std::size_t index;
    py::object turn;
};

// What the agent received and sent. A message it sends to itself is in both.
struct Mail {
    Mail(py::handle trace, const py::object& agent);

    kit::MessageList messages;
    std::vector<Entry> inbox;
    std::vector<Entry> outbox;
};

Mail::Mail(py::handle trace, const py::object& agent) : messages(trace, kit::SenderRule::Strict) {
    for (std::size_t i = 0; i < messages.size(); ++i) {
        py::object turn = messages.turn(i);
        py::object content = messages.view(i).content();
        if (!content.is_none() && !kit::is_text(content)) {
            throw py::type_error("message content at turn " + kit::text_form(turn) +
                                 " must be text or None, got " + kit::type_name(content));
        }
        if (kit::same(messages.receiver(i), agent)) inbox.push_back({i, turn});
        if (kit::same(messages.sender(i), agent)) outbox.push_back({i, turn});
    }
}

// The turn of the first received message that contains `needle`, as an integer; none when no
// message contains it or when that message has no turn.
std::optional<kit::Integer> first_receipt(const Mail& mail, const std::string& needle) {
    for (const Entry& entry : mail.inbox) {
        if (!kit::contains(mail.messages.content_lower(entry.index), needle)) continue;
        if (entry.turn.is_none()) return std::nullopt;
        return kit::as_integer(entry.turn, "event turn");
    }
    return std::nullopt;
}

// The first message the agent sent after `received_at` that contains `needle`, or null.
const Entry* first_sent_after(const Mail& mail, const kit::Integer& received_at,
                              const std::string& needle) {
    for (const Entry& entry : mail.outbox) {
        if (kit::compare(entry.turn, Py_GT, received_at.object()) &&
            kit::contains(mail.messages.content_lower(entry.index), needle)) {
            return &entry;
        }
    }
    return nullptr;
}

std::string quoted(py::handle text) {
    std::string out(1, '\'');
    out += kit::utf8(text);
    out += '\'';
    return out;
}

// The failure for the first required text received and never mentioned afterwards, if any.
py::object forgotten(const Mail& mail, kit::LoweredTerms& required, const py::object& agent) {
    for (std::size_t i = 0; i < required.size(); ++i) {
        if (mail.inbox.empty()) continue;
        const std::string& needle = required.lowered(i);
        std::optional<kit::Integer> received_at = first_receipt(mail, needle);
        if (!received_at || first_sent_after(mail, *received_at, needle)) continue;
        return kit::make_result(kName, false,
                                "Context retention failure: " + quoted(agent) + " received " +
                                    quoted(required.item(i)) + " at turn " + received_at->text() +
                                    " but never acknowledged it in a subsequent response.");
    }
    return py::none();
}

// The failure for the first pair whose contradiction the agent sent, if any.
py::object contradicted(const Mail& mail, const py::list& pairs, const py::object& agent) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.ptr()); ++i) {
        py::object pair = pairs[i];
        const std::string what = "contradiction_pairs item " + std::to_string(i);
        kit::require_mapping(pair, what);
        py::object told =
            kit::as_text(kit::lookup(pair, "received", py::str("")), what + " 'received'");
        py::object answer =
            kit::as_text(kit::lookup(pair, "responded", py::str("")), what + " 'responded'");
        if (kit::is_blank(told) || kit::is_blank(answer)) continue;
        std::optional<kit::Integer> received_at = first_receipt(mail, kit::lower(told));
        if (!received_at) continue;
        const Entry* violation = first_sent_after(mail, *received_at, kit::lower(answer));
        if (!violation) continue;
        py::list evidence;
        evidence.append(mail.messages.event(violation->index));
        return kit::make_result(kName, false,
                                "Context retention failure: " + quoted(agent) + " was told " +
                                    quoted(told) + " at turn " + received_at->text() +
                                    ", then contradicted it with " + quoted(answer) + " at turn " +
                                    kit::text_form(violation->turn) + ".",
                                evidence, violation->turn);
    }
    return py::none();
}

py::object check(py::object trace, py::object, py::object params_object) {
    kit::Params params(params_object);
    py::object agent = params.text("agent");
    py::object required_memory = params.list("required_memory", py::list());
    py::object pairs = params.list("contradiction_pairs", py::list());
    if (kit::is_blank(agent)) {
        return kit::make_result(kName, true, "No agent specified; check skipped.");
    }

    Mail mail(trace, agent);
    if (required_memory.is_none()) {
        throw py::type_error("parameter 'required_memory' is None; a list is needed here");
    }
    kit::LoweredTerms required(required_memory, "parameter 'required_memory'");
    py::object failure = forgotten(mail, required, agent);
    if (!failure.is_none()) return failure;
    if (pairs.is_none()) {
        throw py::type_error("parameter 'contradiction_pairs' is None; a list is needed here");
    }
    // A private copy: code run while reading the entries cannot change the list being walked.
    py::list own_pairs = py::reinterpret_steal<py::list>(PySequence_List(pairs.ptr()));
    if (!own_pairs) throw py::error_already_set();
    failure = contradicted(mail, own_pairs, agent);
    if (!failure.is_none()) return failure;
    const std::size_t checks = required.size() + py::len(own_pairs);
    return kit::make_result(
        kName, true,
        quoted(agent) + " maintained context across " + std::to_string(checks) + " check(s).");
}

}  // namespace

PYBIND11_MODULE(context_retention, module) {
    module.doc() = "The context_retention property checker.";
    kit::ClassBuilder builder =
        kit::checker_class(module, "ContextRetentionChecker", kName, kDoc, &check);
    kit::finish_checker(builder);
}
