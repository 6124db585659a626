// duty_scope: the first message of an agent that contains an action its role forbids.

#include <nanobind/nanobind.h>

#include <optional>
#include <string>

#include "kit/bind/module.hpp"
#include "kit/bind/params.hpp"
#include "kit/bind/registered.hpp"
#include "kit/bind/result.hpp"
#include "kit/bind/terms.hpp"
#include "kit/bind/text.hpp"
#include "kit/search/term_search.hpp"
#include "kit/store/agent_walk.hpp"
#include "kit/store/content_search.hpp"
#include "kit/store/views.hpp"

namespace nb = nanobind;

namespace {

constexpr const char* kName = "duty_scope";

// An empty list is the fallback, and check skips on it as it does on a blank agent.
constexpr kit::Parameter kParameters[] = {
    kit::judged_agent("the agent to monitor."),
    {.key = "forbidden_actions",
     .kind = kit::Kind::list,
     .doc = "substrings that must not occur in that agent's outgoing\n"
            "messages (case-insensitive).",
     .fallback = kit::empty_list(),
     .items = kit::Items::text,
     .mandatory = true},
};

const kit::ParameterDoc kDoc = {
    .before = R"(Check that an agent doesn't perform actions forbidden by its role.

)",
    .parameters = kParameters,
};

// The index of the message in the trace and of the action in forbidden_actions, which
// actions.item() turns back into the given text.
struct Violation {
    std::size_t message;
    std::size_t action;
};

// The first message of the agent that holds a forbidden action, and the first action it holds.
std::optional<Violation> first_violation(const kit::Messages& messages, const kit::Value& agent,
                                         const kit::TermList& actions) {
    // The name matcher is built while the GIL is held; the scan below runs without it.
    const kit::NameMatch is_agent(messages, agent);
    nb::gil_scoped_release native;
    // Gives the index of the next message from `from` on that the agent sent under the
    // FallbackToAgent rule; the loop ends once this is not below messages.size().
    const auto next = [&](std::size_t from) {
        return kit::next_from(messages, is_agent, kit::SenderRule::FallbackToAgent, from,
                              kit::Reading::Contents);
    };
    for (std::size_t i = next(0); i < messages.size(); i = next(i + 1)) {
        // first_term gives the index of the first action found in that message, or npos, so the
        // earliest message wins and, in it, the action first found.
        const std::size_t found = kit::first_term(actions.search(), messages, i);
        if (found != kit::TermSearch::npos) return Violation{i, found};
        // An action item that cannot be searched raises only after a message of the agent has been
        // examined without a match; a match in the first examined message returns before this.
        if (!actions.all_searchable()) actions.raise_item_error();
    }
    return std::nullopt;
}

nb::object check(nb::object trace, nb::object, nb::object params_object) {
    kit::Params params(params_object, kParameters);
    nb::object agent = params.text("agent");
    nb::object actions_object = params.list("forbidden_actions");
    // A None or empty forbidden_actions skips the check, as a blank agent does, before any action
    // item is checked.
    if (kit::is_blank(agent) || actions_object.is_none() || nb::len(actions_object) == 0) {
        return kit::make_result(kName, true,
                                "No agent or forbidden_actions specified; check skipped.");
    }
    const std::string agent_text = kit::utf8(agent);
    const kit::TermList actions(actions_object, "parameter 'forbidden_actions'");
    const kit::Messages messages(trace);
    const std::optional<Violation> violation =
        first_violation(messages, kit::Value::of(agent, false), actions);
    if (!violation) {
        return kit::make_result(kName, true, "'" + agent_text + "' stayed within duty scopes.");
    }
    // The violating message's turn is used in the details and as the result's turn, and its event
    // is the only evidence.
    nb::object turn = messages.turn(violation->message);
    std::string details = "Role violation: '" + agent_text + "' used forbidden action '" +
                          kit::utf8(actions.item(violation->action)) + "' at turn " +
                          kit::text_form(turn) + ".";
    nb::list evidence;
    evidence.append(messages.object(violation->message));
    return kit::make_result(kName, false, details, evidence, turn);
}

}  // namespace

KORVALE_MODULE(duty_scope, module) {
    module.doc() = "The duty_scope property checker.";
    kit::ClassBuilder builder = kit::checker_class(module, "DutyScopeChecker", kName, kDoc, &check);
    kit::finish_checker(builder);
}
