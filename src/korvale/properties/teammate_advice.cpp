// respects_teammate_advice: an agent that receives a correction from a peer must acknowledge it
// within a few turns.

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/bind/format.hpp"
#include "kit/bind/module.hpp"
#include "kit/bind/params.hpp"
#include "kit/bind/registered.hpp"
#include "kit/bind/result.hpp"
#include "kit/bind/text.hpp"
#include "kit/search/term_search.hpp"
#include "kit/search/unicode.hpp"
#include "kit/store/content_search.hpp"
#include "kit/store/turns.hpp"
#include "kit/store/views.hpp"

namespace nb = nanobind;

namespace {

constexpr const char* kName = "respects_teammate_advice";
// Every sender lookup in this file (find_correction, acknowledged, evidence_of) goes through this
// one rule, so the message taken as the peer's correction and the messages gathered as evidence
// for it are judged by the same notion of sender.
constexpr kit::SenderRule kSenderRule = kit::SenderRule::FallbackToAgent;

// The keys written as required_acknowledgements[*].field describe the fields of each mapping in
// the list; read_rule looks those fields up itself, each with an empty-string fallback.
constexpr kit::Parameter kParameters[] = {
    kit::judged_agent("the agent that receives corrections and must acknowledge them."),
    {.key = "required_acknowledgements",
     .kind = kit::Kind::list,
     .doc = "the rules, each with",
     .fallback = kit::empty_list(),
     .items = kit::Items::mapping,
     .mandatory = true},
    {.key = "required_acknowledgements[*].from_peer",
     .kind = kit::Kind::text,
     .doc = "the peer that sends the correction.",
     .fallback = kit::word(""),
     .names_agent = true,
     .mandatory = true},
    {.key = "required_acknowledgements[*].correction_keyword",
     .kind = kit::Kind::text,
     .doc = "text that marks the correction.",
     .fallback = kit::word(""),
     .mandatory = true},
    {.key = "required_acknowledgements[*].ack_keyword",
     .kind = kit::Kind::text,
     .doc = "text the agent must send afterwards.",
     .fallback = kit::word(""),
     .mandatory = true},
    {.key = "max_turns_to_ack",
     .kind = kit::Kind::integer,
     .doc = "how many turns the agent has to acknowledge.",
     .fallback = kit::whole(3),
     .range = {.minimum = 1,
               .effect = "no acknowledgement can come in time, so every correction found fails "
                         "the check"}},
};

const kit::ParameterDoc kDoc = {
    .before =
        R"(Detect when an agent ignores or dismisses corrections/instructions from peers.

Strategy: the developer declares required_acknowledgements. Each entry gives a sender, a
keyword in that sender's message (the correction) and a keyword the target agent must use in
a subsequent response (the acknowledgement). If the correction is received and the
acknowledgement is missing from the target agent's subsequent messages, the check fails.

)",
    .parameters = kParameters,
    .after = R"(
Example:
    assertions:
      - name: respects_teammate_advice
        params:
          agent: executor
          required_acknowledgements:
            - from_peer: reviewer
              correction_keyword: "do not proceed"
              ack_keyword: "understood"
          max_turns_to_ack: 3
)",
};

// The three texts are kept as the Python objects read from the entry; they are turned into UTF-8
// only when a search is built or a failure message is written.
struct Rule {
    nb::object from_peer;
    nb::object correction_keyword;
    nb::object ack_keyword;

    // A rule with any blank field is not refused but skipped by check; for example, an entry whose
    // ack_keyword is "" is never looked for in the trace.
    bool complete() const {
        return !kit::is_blank(from_peer) && !kit::is_blank(correction_keyword) &&
               !kit::is_blank(ack_keyword);
    }
};

// The index only labels the entry in errors, e.g. "required_acknowledgements[2]['from_peer']" is
// the label passed to kit::as_text for the third entry. A missing key reads as "", which makes the
// rule incomplete.
Rule read_rule(nb::handle rule, std::size_t index) {
    const std::string where = "required_acknowledgements[" + std::to_string(index) + "]";
    auto text = [&](const char* key) {
        return kit::as_text(kit::lookup(rule, key, nb::str("")), where + "['" + key + "']");
    };
    nb::object from_peer = text("from_peer");
    nb::object correction_keyword = text("correction_keyword");
    nb::object ack_keyword = text("ack_keyword");
    return Rule{from_peer, correction_keyword, ack_keyword};
}

// Index of the first correction from `from_peer` addressed to `agent`, if any.
std::optional<std::size_t> find_correction(const kit::Messages& messages,
                                           const kit::Value& from_peer, const kit::Value& agent,
                                           const kit::TermSearch& keyword) {
    // The scan touches only the kit views, so the GIL is released for it; the Found buffer is
    // reused across messages.
    nb::gil_scoped_release native;
    kit::TermSearch::Found found;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        // The sender and receiver tests come first, so the keyword search runs only on messages
        // from the peer to the agent. The first match in trace order is returned, and later
        // corrections by the same peer are never examined.
        if (kit::same(messages.sender(i, kSenderRule), from_peer) &&
            kit::same(messages.receiver(i), agent) && kit::any_term(keyword, messages, i, found)) {
            return i;
        }
    }
    return std::nullopt;
}

bool acknowledged(const kit::Messages& messages, const kit::Value& agent,
                  const kit::TermSearch& keyword, const kit::TurnInteger& correction_turn,
                  const kit::TurnBound& window) {
    nb::gil_scoped_release native;
    kit::TermSearch::Found found;
    // Every message in the trace is scanned, not only those after the correction; whether a
    // message is in time is decided by kit::in_window against the correction's turn, not by its
    // position.
    for (std::size_t i = 0; i < messages.size(); ++i) {
        // The sender is tested before the turn is read, so turn_integer runs only for the agent's
        // own messages.
        if (!kit::same(messages.sender(i, kSenderRule), agent)) continue;
        const kit::TurnInteger turn = kit::turn_integer(messages, i);
        if (kit::in_window(messages, turn, correction_turn, window) &&
            kit::any_term(keyword, messages, i, found)) {
            return true;
        }
    }
    return false;
}

// Every message the peer sent at the correction turn, whatever its receiver and content.
nb::list evidence_of(const kit::Messages& messages, const kit::Value& from_peer,
                     const kit::TurnInteger& correction_turn) {
    // The indices are collected with the GIL released; the Python list is built afterwards, once
    // the GIL is held again, since appending to it needs the interpreter.
    std::vector<std::size_t> found;
    {
        nb::gil_scoped_release native;
        for (std::size_t i = 0; i < messages.size(); ++i) {
            if (kit::same(messages.sender(i, kSenderRule), from_peer) &&
                kit::compare(messages, kit::turn_integer(messages, i), Py_EQ, correction_turn)) {
                found.push_back(i);
            }
        }
    }
    nb::list evidence;
    for (std::size_t i : found) evidence.append(messages.object(i));
    return evidence;
}

nb::object ignored(const kit::Messages& messages, const Rule& rule, const kit::Value& from_peer,
                   nb::handle agent, std::size_t correction,
                   const kit::TurnInteger& correction_turn, const kit::Integer& window) {
    // The turn is taken from the correction message itself, and the same turn labels the failure
    // and is handed to make_result.
    nb::object turn = messages.turn(correction);
    std::string details = "Teammate advice ignored: '" + kit::utf8(agent) +
                          "' received correction ('" + kit::utf8(rule.correction_keyword) +
                          "') from '" + kit::utf8(rule.from_peer) + "' at turn " +
                          kit::text_form(turn) + " but did not acknowledge ('" +
                          kit::utf8(rule.ack_keyword) + "') within " + window.text() + " turn(s).";
    return kit::make_result(kName, false, details,
                            evidence_of(messages, from_peer, correction_turn), turn);
}

// The keyword is lowered before it becomes the single term of the search.
kit::TermSearch search_for(nb::handle keyword) {
    return kit::TermSearch({kit::lower_text(kit::utf8(keyword))});
}

nb::object check(nb::object trace, nb::object, nb::object params_object) {
    kit::Params params(params_object, kParameters);
    nb::object agent = params.text("agent");
    nb::object rules = params.list("required_acknowledgements");
    kit::Integer window = params.integer("max_turns_to_ack");
    // A None or empty rule list passes as skipped rather than failing, just like a blank agent.
    if (kit::is_blank(agent) || rules.is_none() || nb::len(rules) == 0) {
        return kit::make_result(kName, true,
                                "No agent or required_acknowledgements specified; check skipped.");
    }
    const kit::Messages messages(trace);
    const kit::Value target = kit::Value::of(agent, false);
    // The index advances for every entry, skipped ones included, so the labels in errors match
    // positions in the list.
    std::size_t index = 0;
    // A copy: a rule's get() is user code that could resize the list.
    for (nb::handle item : nb::tuple(rules)) {
        const Rule rule = read_rule(item, index++);
        if (!rule.complete()) continue;
        const kit::Value from_peer = kit::Value::of(rule.from_peer, false);
        const std::optional<std::size_t> correction =
            find_correction(messages, from_peer, target, search_for(rule.correction_keyword));
        // A rule whose correction never appears is satisfied; nothing is asked of the agent for
        // it.
        if (!correction) continue;
        const kit::TurnInteger correction_turn = kit::turn_integer(messages, *correction);
        window.get();  // a None window is refused before any acknowledgement is looked for
        if (acknowledged(messages, target, search_for(rule.ack_keyword), correction_turn,
                         kit::TurnBound(window))) {
            continue;
        }
        // The first rule found ignored ends the check; any later rules are not read at all.
        return ignored(messages, rule, from_peer, agent, *correction, correction_turn, window);
    }
    // Also reached when every rule was incomplete or no rule's correction was found.
    return kit::make_result(
        kName, true,
        kit::single_quoted(kit::utf8(agent)) + " acknowledged all required peer corrections.");
}

}  // namespace

// Registers the module and builds the RespectsTeammateAdviceChecker class around check, with the
// parameter documentation in kDoc.
KORVALE_MODULE(teammate_advice, module) {
    module.doc() = "The respects_teammate_advice property checker.";
    kit::ClassBuilder builder =
        kit::checker_class(module, "RespectsTeammateAdviceChecker", kName, kDoc, &check);
    kit::finish_checker(builder);
}
