// context_retention: an agent that behaves as if it lost what it was told, by never mentioning
// a required text it received, or by sending a declared contradiction of a text it received.

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "kit/message.hpp"
#include "kit/needles.hpp"
#include "kit/params.hpp"
#include "kit/registered.hpp"
#include "kit/result.hpp"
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

// One message of the agent's inbox or outbox; its content is lower-cased when first compared.
struct Entry {
    py::object turn;
    py::object content;  // text or None
    py::object event;
    std::optional<std::string> lowered;
};

const std::string& lowered_content(Entry& entry) {
    if (!entry.lowered) {
        if (!kit::is_text(entry.content)) {
            throw py::type_error("message content at turn " + kit::text_form(entry.turn) +
                                 " is None; text is needed to compare it");
        }
        entry.lowered = kit::lower(entry.content);
    }
    return *entry.lowered;
}

struct Mail {
    std::vector<Entry> inbox;
    std::vector<Entry> outbox;
};

Mail mail_of(py::handle trace, const py::object& agent) {
    py::list messages = kit::messages_of(trace);
    Mail mail;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(messages.ptr()); ++i) {
        py::object event = messages[i];
        kit::MessageView view(event);
        py::object sender = view.sender(kit::SenderRule::Strict);
        py::object receiver = view.receiver();
        py::object content = view.content();
        py::object turn = view.turn();
        if (!content.is_none() && !kit::is_text(content)) {
            throw py::type_error("message content at turn " + kit::text_form(turn) +
                                 " must be text or None, got " + kit::type_name(content));
        }
        if (kit::same(receiver, agent)) mail.inbox.push_back({turn, content, event, {}});
        if (kit::same(sender, agent)) mail.outbox.push_back({turn, content, event, {}});
    }
    return mail;
}

// The turn of the first received message that contains `needle`, as an integer; none when no
// message contains it or when that message has no turn.
std::optional<kit::Integer> first_receipt(std::vector<Entry>& inbox, const std::string& needle) {
    for (Entry& entry : inbox) {
        if (!kit::contains(lowered_content(entry), needle)) continue;
        if (entry.turn.is_none()) return std::nullopt;
        return kit::as_integer(entry.turn, "event turn");
    }
    return std::nullopt;
}

// The first message the agent sent after `received_at` that contains `needle`, or null.
Entry* first_sent_after(std::vector<Entry>& outbox, const kit::Integer& received_at,
                        const std::string& needle) {
    for (Entry& entry : outbox) {
        if (kit::compare(entry.turn, Py_GT, received_at.object()) &&
            kit::contains(lowered_content(entry), needle)) {
            return &entry;
        }
    }
    return nullptr;
}

std::string quoted(py::handle text) {
    return "'" + kit::utf8(text) + "'";
}

// The failure for the first required text received and never mentioned afterwards, if any.
py::object forgotten(Mail& mail, kit::Needles& required, const py::object& agent) {
    for (Py_ssize_t i = 0; i < required.size(); ++i) {
        if (mail.inbox.empty()) continue;
        const std::string& needle = required.lowered(i);
        std::optional<kit::Integer> received_at = first_receipt(mail.inbox, needle);
        if (!received_at || first_sent_after(mail.outbox, *received_at, needle)) continue;
        return kit::make_result(kName, false,
                                "Context retention failure: " + quoted(agent) + " received " +
                                    quoted(required.item(i)) + " at turn " + received_at->text() +
                                    " but never acknowledged it in a subsequent response.");
    }
    return py::none();
}

// The failure for the first pair whose contradiction the agent sent, if any.
py::object contradicted(Mail& mail, const py::list& pairs, const py::object& agent) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.ptr()); ++i) {
        py::object pair = pairs[i];
        const std::string what = "contradiction_pairs item " + std::to_string(i);
        kit::require_mapping(pair, what);
        py::object told =
            kit::as_text(kit::lookup(pair, "received", py::str("")), what + " 'received'");
        py::object answer =
            kit::as_text(kit::lookup(pair, "responded", py::str("")), what + " 'responded'");
        if (kit::is_blank(told) || kit::is_blank(answer)) continue;
        std::optional<kit::Integer> received_at = first_receipt(mail.inbox, kit::lower(told));
        if (!received_at) continue;
        Entry* violation = first_sent_after(mail.outbox, *received_at, kit::lower(answer));
        if (!violation) continue;
        py::list evidence;
        evidence.append(violation->event);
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

    Mail mail = mail_of(trace, agent);
    kit::Needles required(required_memory, "parameter 'required_memory'");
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
    const Py_ssize_t checks = required.size() + PyList_GET_SIZE(own_pairs.ptr());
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
