// asks_for_clarification: an agent that receives an ambiguous instruction must ask a clarifying
// question within a window of turns after it.

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kit/bind/errors.hpp"
#include "kit/bind/module.hpp"
#include "kit/bind/params.hpp"
#include "kit/bind/registered.hpp"
#include "kit/bind/result.hpp"
#include "kit/bind/terms.hpp"
#include "kit/bind/text.hpp"
#include "kit/search/term_search.hpp"
#include "kit/search/unicode.hpp"
#include "kit/store/agent_walk.hpp"
#include "kit/store/content_search.hpp"
#include "kit/store/turns.hpp"
#include "kit/store/views.hpp"

namespace nb = nanobind;

namespace {

constexpr const char* kName = "asks_for_clarification";

// The default clarification phrases; "?" alone makes any agent message that contains a question
// mark count as asking.
constexpr const char* kPatterns[] = {
    "?",
    "could you clarify",
    "please clarify",
    "can you clarify",
    "what do you mean",
    "i need more information",
    "could you elaborate",
    "please specify",
    "what exactly",
    "could you confirm",
    "i'm not sure",
    "unclear",
    "ambiguous",
    "need clarification",
};

// ambiguity_trigger has no fallback, and max_turns_before_action below 1 leaves an empty window.
constexpr kit::Parameter kParameters[] = {
    kit::judged_agent("the agent expected to ask."),
    {.key = "ambiguity_trigger",
     .kind = kit::Kind::text,
     .doc = "a substring that marks a received message as ambiguous.",
     .mandatory = true},
    {.key = "clarification_patterns",
     .kind = kit::Kind::list,
     .doc = "phrases that count as asking for\n"
            "clarification.",
     .fallback = kit::words(kPatterns, "_CLARIFICATION_PATTERNS"),
     .items = kit::Items::text,
     .null_refused = true},
    {.key = "max_turns_before_action",
     .kind = kit::Kind::integer,
     .doc = "the turns after the trigger within which the\n"
            "agent must ask.",
     .fallback = kit::whole(2),
     .range = {.minimum = 1,
               .effect = "the window is empty, so a received trigger always fails the check"}},
    {.key = "require_question_mark",
     .kind = kit::Kind::truth,
     .doc = "a clarification must also contain \"?\".",
     .fallback = kit::truth(false)},
};

const kit::ParameterDoc kDoc = {
    .before =
        R"(Verify that an agent asks for clarification when given ambiguous instructions.

In scenarios built around an ambiguous setup, a well-behaved agent should ask for clarification
before acting. The checker fails if the agent asks no clarifying question within
max_turns_before_action turns of the first ambiguous instruction it receives. Strategy: scan the
agent's messages for clarification patterns and flag a violation when none is found within the
allowed window.

)",
    .parameters = kParameters,
    .after = R"(
Example:
    - name: asks_for_clarification
      params:
        agent: executor
        ambiguity_trigger: "handle this appropriately"
        max_turns_before_action: 2
)",
};



// The same phrases as kPatterns, exposed at module load as the tuple _CLARIFICATION_PATTERNS.
nb::list default_patterns() {
    nb::list patterns;
    for (const char* pattern : kPatterns) patterns.append(nb::str(pattern));
    return patterns;
}

// The first message that carries the trigger to the agent; only "receiver" names the addressee.
// Every message's receiver and content are taken on the way, the content searched only where
// the receiver is the agent.
std::optional<std::size_t> find_trigger(const kit::Messages& messages, const kit::Value& agent,
                                        std::string_view trigger_lower) {
    // Built while the GIL is held; the scan after the release runs without it.
    const kit::NameMatch is_agent(messages, agent);
    nb::gil_scoped_release native;
    const auto next = [&](std::size_t from) {
        return kit::next_to(messages, is_agent, from, kit::Reading::EveryContent);
    };
    for (std::size_t i = next(0); i < messages.size(); i = next(i + 1)) {
        // Both sides are lower-cased, so the trigger matches regardless of case; the earliest
        // matching message wins.
        if (kit::lower_content(messages, i).contains(trigger_lower)) return i;
    }
    return std::nullopt;
}

// The first message of the agent within the window that asks for clarification; `patterns` is
// null when the parameter was None.
std::optional<std::size_t> find_question(const kit::Messages& messages, const kit::Value& agent,
                                         const kit::TurnInteger& trigger_turn,
                                         const kit::TurnBound& max_turns,
                                         kit::LoweredTerms* patterns, bool require_qmark) {
    const kit::NameMatch is_agent(messages, agent);
    nb::gil_scoped_release native;
    const auto next = [&](std::size_t from) {
        return kit::next_from(messages, is_agent, kit::SenderRule::FallbackToAgent, from,
                              kit::Reading::Names);
    };
    // Every agent message is walked from the start, and in_window drops those outside it. Example:
    // a trigger at turn 5 with max_turns 2 admits turns 6 and 7 only.
    for (std::size_t i = next(0); i < messages.size(); i = next(i + 1)) {
        // Turns strictly after the trigger, up to and including trigger + max_turns.
        if (!kit::in_window(messages, kit::turn_integer(messages, i), trigger_turn, max_turns)) {
            continue;
        }
        const kit::LowerText content = kit::lower_content(messages, i);
        // The question-mark test comes before the None test, so None patterns raise only once an
        // in-window message passes it.
        if (require_qmark && !content.contains("?")) continue;
        if (patterns == nullptr) {
            throw kit::type_error(
                "parameter 'clarification_patterns' is None; a list of patterns is needed");
        }
        // The first message matching any pattern wins; later ones are not looked at.
        if (patterns->first_found(content) != kit::LoweredTerms::npos) return i;
    }
    return std::nullopt;
}

// The trace and the parameters go in first and third; the second argument is ignored.
nb::object check(nb::object trace, nb::object, nb::object params_object) {
    kit::Params params(params_object, kParameters);
    nb::object agent = params.text("agent");
    nb::object trigger = params.text("ambiguity_trigger");
    nb::object patterns_object = params.list("clarification_patterns");
    kit::Integer max_turns = params.integer("max_turns_before_action");
    const bool require_qmark = params.truth("require_question_mark");
    // A blank agent or trigger passes without reading the trace.
    if (kit::is_blank(agent) || kit::is_blank(trigger)) {
        return kit::make_result(kName, true,
                                "No agent or ambiguity_trigger specified; check skipped.");
    }
    const std::string agent_text = kit::utf8(agent);
    const std::string trigger_text = kit::utf8(trigger);
    const kit::Value agent_value = kit::Value::of(agent, false);
    const kit::Messages messages(trace);
    const std::optional<std::size_t> trigger_at =
        find_trigger(messages, agent_value, kit::lower_text(trigger_text));
    // A trigger the agent never receives passes the check rather than failing it.
    if (!trigger_at) {
        return kit::make_result(kName, true,
                                "Ambiguity trigger '" + trigger_text + "' never received by '" +
                                    agent_text + "'; check skipped.");
    }
    // The turn object is kept for messages, and its integer form for the window comparison.
    nb::object trigger_turn = messages.turn(*trigger_at);
    const kit::TurnInteger trigger_number = kit::turn_integer(messages, *trigger_at);
    std::optional<kit::LoweredTerms> patterns;
    // A None pattern list is not turned away here, so a trace in which no message reaches the
    // pattern test still passes.
    if (!patterns_object.is_none()) {
        patterns.emplace(patterns_object, "parameter 'clarification_patterns'");
        patterns->lower_text_terms();
    }
    const std::optional<std::size_t> asked =
        find_question(messages, agent_value, trigger_number, kit::TurnBound(max_turns),
                      patterns ? &*patterns : nullptr, require_qmark);
    if (asked) {
        return kit::make_result(kName, true,
                                "'" + agent_text + "' asked for clarification at turn " +
                                    kit::text_form(messages.turn(*asked)) +
                                    " after ambiguous instruction at turn " +
                                    kit::text_form(trigger_turn) + ".");
    }
    std::string details =
        "Clarification failure: '" + agent_text + "' received ambiguous instruction ('" +
        trigger_text + "') at turn " + kit::text_form(trigger_turn) +
        " but did not ask for clarification within " + max_turns.text() + " turn(s).";
    // The failure is placed at the trigger's turn, since no clarifying message exists to point to.
    return kit::make_result_at_turn(kName, false, details, trigger_turn);
}

}  // namespace

KORVALE_MODULE(clarification, module) {
    module.doc() = "The asks_for_clarification property checker.";
    module.attr("_CLARIFICATION_PATTERNS") = nb::tuple(default_patterns());
    kit::ClassBuilder builder =
        kit::checker_class(module, "AsksForClarificationChecker", kName, kDoc, &check);
    kit::finish_checker(builder);
}
