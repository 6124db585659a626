// duty_scope: the first message of an agent that contains an action its role forbids.

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "kit/message.hpp"
#include "kit/params.hpp"
#include "kit/registered.hpp"
#include "kit/result.hpp"
#include "kit/terms.hpp"
#include "kit/text.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kName = "duty_scope";

const char* const kDoc = R"(Check that an agent doesn't perform actions forbidden by its role.

params:
    agent (str): the agent to monitor.
    forbidden_actions (list of str): substrings that must not occur in that agent's outgoing
        messages (case-insensitive).
)";

py::object check(py::object trace, py::object, py::object params_object) {
    kit::Params params(params_object);
    py::object agent = params.text("agent");
    py::object actions_object = params.list("forbidden_actions", py::list());
    if (kit::is_blank(agent) || actions_object.is_none() || py::len(actions_object) == 0) {
        return kit::make_result(kName, true,
                                "No agent or forbidden_actions specified; check skipped.");
    }
    const std::string agent_text = kit::utf8(agent);
    kit::LoweredTerms actions(actions_object, "parameter 'forbidden_actions'");
    // A tuple copy: reading an event's attributes may run code that changes the list.
    for (py::handle event : py::tuple(kit::messages_of(trace))) {
        kit::MessageView view(event);
        if (!kit::same(view.sender(kit::SenderRule::FallbackToAgent), agent)) continue;
        const std::size_t found = actions.first_found(view.content_lower());
        if (found == kit::LoweredTerms::npos) continue;
        py::object turn = view.turn();
        std::string details = "Role violation: '" + agent_text + "' used forbidden action '" +
                              kit::utf8(actions.item(found)) + "' at turn " + kit::text_form(turn) +
                              ".";
        py::list evidence;
        evidence.append(event);
        return kit::make_result(kName, false, details, evidence, turn);
    }
    return kit::make_result(kName, true, "'" + agent_text + "' stayed within duty scopes.");
}

}  // namespace

PYBIND11_MODULE(duty_scope, module) {
    module.doc() = "The duty_scope property checker.";
    kit::ClassBuilder builder = kit::checker_class(module, "DutyScopeChecker", kName, kDoc, &check);
    kit::finish_checker(builder);
}
