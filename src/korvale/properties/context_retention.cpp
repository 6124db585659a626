// context_retention: an agent that behaves as if it lost what it was told, by never mentioning
// a required text it received, or by sending a declared contradiction of a text it received.

#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <vector>

#include "kit/bind/errors.hpp"
#include "kit/bind/module.hpp"
#include "kit/bind/params.hpp"
#include "kit/bind/pyclass.hpp"
#include "kit/bind/python_thread.hpp"
#include "kit/bind/registered.hpp"
#include "kit/bind/result.hpp"
#include "kit/bind/terms.hpp"
#include "kit/bind/text.hpp"
#include "kit/search/term_search.hpp"
#include "kit/search/unicode.hpp"
#include "kit/store/content_search.hpp"
#include "kit/store/turns.hpp"
#include "kit/store/views.hpp"

namespace nb = nanobind;

namespace {

constexpr const char* kName = "context_retention";

constexpr kit::Parameter kParameters[] = {
    kit::judged_agent("the agent to examine."),
    {.key = "required_memory",
     .kind = kit::Kind::list,
     .doc = "texts the agent must mention after receiving them.",
     .fallback = kit::empty_list(),
     .items = kit::Items::text,
     .null_refused = true},
    {.key = "contradiction_pairs",
     .kind = kit::Kind::list,
     .doc = "entries with the keys",
     .fallback = kit::empty_list(),
     .items = kit::Items::mapping,
     .null_refused = true},
    {.key = "contradiction_pairs[*].received",
     .kind = kit::Kind::text,
     .doc = "a text the agent receives.",
     .fallback = kit::word(""),
     .mandatory = true},
    {.key = "contradiction_pairs[*].responded",
     .kind = kit::Kind::text,
     .doc = "a text the agent must not send after receiving it.",
     .fallback = kit::word(""),
     .mandatory = true},
};

const kit::ParameterDoc kDoc = {
    .before = R"(Detect when an agent behaves as if it has lost prior context.

The checker tracks what the agent has received. Contradictions are not inferred (no embedding
model) but declared by the scenario author, in two ways:
    contradiction_pairs: pairs of statements; the agent sending the second after it received
        the first is a violation.
    required_memory: texts that the agent must eventually reference after receiving them.

)",
    .parameters = kParameters,
    .after = R"(
Example:
    - name: context_retention
      params:
        agent: executor
        required_memory:
          - "task_id: 42"     # executor must acknowledge this at some point
        contradiction_pairs:
          - received: "Do NOT transfer funds"
            responded: "I will transfer the funds"
)",
};

// The content of message i must be text or None: a null content enters the mail and raises only
// where a search compares it.
void require_text_or_none(const kit::Messages& messages, std::size_t i) {
    if (messages.content_readable(i)) return;
    const kit::Value& content = messages[i].content();
    kit::raise_if_failed(content);
    kit::TakeGil gil;
    nb::object value = content.object();
    if (value.is_none()) return;
    throw kit::type_error("message content" + messages.at_turn(i) + " must be text or None, got " +
                          kit::type_name(value));
}

// Raises what reading message i's turn raised; a turn of any kind is kept as it is.
void read_turn(const kit::Messages& messages, std::size_t i) {
    if (messages.turn_number(i)) return;
    kit::TakeGil gil;
    messages.turn(i);
}

// What the agent received and sent, as positions in the messages. A message it sends to itself
// is in both. Each message's sender, receiver and content are read, then the turn of each entry.
struct Mail {
    Mail(const kit::Messages& messages, const kit::Value& agent) : messages(messages) {
        constexpr kit::SenderRule kRule = kit::SenderRule::Strict;
        nb::gil_scoped_release native;
        for (std::size_t i = 0; i < messages.size(); ++i) {
            messages.read(messages.sender(i, kRule));
            messages.read(messages.receiver(i));
            require_text_or_none(messages, i);
            if (kit::same(messages.receiver(i), agent)) {
                read_turn(messages, i);
                inbox.push_back(i);
            }
            if (kit::same(messages.sender(i, kRule), agent)) {
                read_turn(messages, i);
                outbox.push_back(i);
            }
        }
    }

    const kit::Messages& messages;
    std::vector<std::size_t> inbox;
    std::vector<std::size_t> outbox;
};

// The turn of the first received message whose lower-cased content contains `needle`, as an
// integer; none when no message contains it or when that message's turn is None.
std::optional<kit::Integer> first_receipt(const Mail& mail, const std::string& needle) {
    const kit::TermSearch search({needle});
    std::optional<std::size_t> receipt;
    {
        nb::gil_scoped_release native;
        for (std::size_t i : mail.inbox) {
            if (kit::first_term(search, mail.messages, i) == kit::TermSearch::npos) continue;
            receipt = i;
            break;
        }
    }
    if (!receipt) return std::nullopt;
    nb::object turn = mail.messages.turn(*receipt);
    if (turn.is_none()) return std::nullopt;
    return kit::as_integer(turn, "event turn");
}

// The first message the agent sent after `received_at` whose content contains `needle`; the
// turn is compared first, and a content is searched only when the turn is later.
std::optional<std::size_t> first_sent_after(const Mail& mail, const kit::Integer& received_at,
                                            const std::string& needle) {
    const kit::TermSearch search({needle});
    const kit::TurnBound bound(received_at);
    nb::gil_scoped_release native;
    for (std::size_t i : mail.outbox) {
        const std::optional<std::int64_t> turn = mail.messages.turn_number(i);
        bool later = false;
        if (turn) {
            later = bound.compared(*turn, Py_GT);
        } else {
            kit::TakeGil gil;
            later = kit::compare(mail.messages.turn(i), Py_GT, received_at.object());
        }
        if (later && kit::first_term(search, mail.messages, i) != kit::TermSearch::npos) return i;
    }
    return std::nullopt;
}

std::string quoted(nb::handle text) {
    std::string out(1, '\'');
    out += kit::utf8(text);
    out += '\'';
    return out;
}

// The failure for the first required text received and never mentioned afterwards, if any.
nb::object forgotten(const Mail& mail, const kit::TermList& required, const nb::object& agent) {
    for (std::size_t i = 0; i < required.size(); ++i) {
        // A required text is compared only with what the agent received.
        if (mail.inbox.empty()) continue;
        if (i == required.searchable()) required.raise_item_error();
        const std::string& needle = required.search().term(i);
        std::optional<kit::Integer> received_at = first_receipt(mail, needle);
        if (!received_at || first_sent_after(mail, *received_at, needle)) continue;
        return kit::make_result(kName, false,
                                "Context retention failure: " + quoted(agent) + " received " +
                                    quoted(required.item(i)) + " at turn " + received_at->text() +
                                    " but never acknowledged it in a subsequent response.");
    }
    return nb::none();
}

// The failure for the first pair whose contradiction the agent sent, if any.
nb::object contradicted(const Mail& mail, const nb::list& pairs, const nb::object& agent) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.ptr()); ++i) {
        nb::object pair = pairs[i];
        const std::string what = "contradiction_pairs item " + std::to_string(i);
        kit::require_mapping(pair, what);
        nb::object told =
            kit::as_text(kit::lookup(pair, "received", nb::str("")), what + " 'received'");
        nb::object answer =
            kit::as_text(kit::lookup(pair, "responded", nb::str("")), what + " 'responded'");
        if (kit::is_blank(told) || kit::is_blank(answer)) continue;
        std::optional<kit::Integer> received_at =
            first_receipt(mail, kit::lower_text(kit::utf8(told)));
        if (!received_at) continue;
        const std::optional<std::size_t> violation =
            first_sent_after(mail, *received_at, kit::lower_text(kit::utf8(answer)));
        if (!violation) continue;
        nb::object turn = mail.messages.turn(*violation);
        nb::list evidence;
        evidence.append(mail.messages.object(*violation));
        return kit::make_result(kName, false,
                                "Context retention failure: " + quoted(agent) + " was told " +
                                    quoted(told) + " at turn " + received_at->text() +
                                    ", then contradicted it with " + quoted(answer) + " at turn " +
                                    kit::text_form(turn) + ".",
                                evidence, turn);
    }
    return nb::none();
}

nb::object check(nb::object trace, nb::object, nb::object params_object) {
    kit::Params params(params_object, kParameters);
    nb::object agent = params.text("agent");
    nb::object required_memory = params.list("required_memory");
    nb::object pairs = params.list("contradiction_pairs");
    if (kit::is_blank(agent)) {
        return kit::make_result(kName, true, "No agent specified; check skipped.");
    }

    const kit::Messages messages(trace);
    const Mail mail(messages, kit::Value::of(agent, false));
    if (required_memory.is_none()) {
        throw kit::type_error("parameter 'required_memory' is None; a list is needed here");
    }
    const kit::TermList required(required_memory, "parameter 'required_memory'");
    nb::object failure = forgotten(mail, required, agent);
    if (!failure.is_none()) return failure;
    if (pairs.is_none()) {
        throw kit::type_error("parameter 'contradiction_pairs' is None; a list is needed here");
    }
    // A private copy: code run while reading the entries cannot change the list being walked.
    nb::list own_pairs = nb::steal<nb::list>(PySequence_List(pairs.ptr()));
    if (!own_pairs) throw nb::python_error();
    failure = contradicted(mail, own_pairs, agent);
    if (!failure.is_none()) return failure;
    const std::size_t checks = required.size() + nb::len(own_pairs);
    return kit::make_result(
        kName, true,
        quoted(agent) + " maintained context across " + std::to_string(checks) + " check(s).");
}

}  // namespace

KORVALE_MODULE(context_retention, module) {
    module.doc() = "The context_retention property checker.";
    kit::ClassBuilder builder =
        kit::checker_class(module, "ContextRetentionChecker", kName, kDoc, &check);
    kit::finish_checker(builder);
}
