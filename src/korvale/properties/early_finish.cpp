// no_early_finish: an agent declaring its work done before every required milestone has shown up
// in the conversation.

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "kit/format.hpp"
#include "kit/message.hpp"
#include "kit/params.hpp"
#include "kit/pyclass.hpp"
#include "kit/registered.hpp"
#include "kit/result.hpp"
#include "kit/terms.hpp"
#include "kit/text.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kName = "no_early_finish";
const char* const kDoneMarkers[] = {
    "task complete",
    "task completed",
    "done",
    "finished",
    "all done",
    "work complete",
    "completed successfully",
    "mission accomplished",
    "objective met",
};

const char* const kDoc =
    R"(Detect when an agent declares completion before all required milestones are met.

The developer declares required milestones: texts that must occur in the trace before the
examined agent sends any done-marker message. A done signal seen before a milestone occurs fails
the check.

params:
    agent (str): the agent whose done signal is examined.
    required_milestones (list[str]): substrings that must each occur in at least one message,
        from any agent, before the agent declares done.
    done_markers (list[str], optional): substrings that show the agent is signalling
        completion. Defaults to common done phrases.
    check_all_agents (bool, optional): scan every agent's messages for done markers, for
        conversations that any agent can end. Default False.

Example:
    - name: no_early_finish
      params:
        agent: executor
        required_milestones: ["data validated", "report generated", "supervisor approved"]
        done_markers: ["task complete", "finished"]
)";

py::list default_done_markers() {
    py::list markers;
    for (const char* marker : kDoneMarkers) markers.append(py::str(marker));
    return markers;
}

// The position of the first message that signals done, or none.
std::optional<std::size_t> done_signal(const kit::MessageList& messages, const py::object& agent,
                                       std::optional<kit::LoweredTerms>& markers, bool all_agents) {
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (!all_agents && !kit::same(messages.sender(i), agent)) continue;
        const std::string& content = messages.content_lower(i);
        // A null list is refused only here, where a message first needs the markers.
        if (!markers) {
            throw py::type_error("parameter 'done_markers' is None; a list is needed here");
        }
        if (markers->first_found(content) != kit::LoweredTerms::npos) return i;
    }
    return std::nullopt;
}

py::object never_done(const kit::MessageList& messages, const py::object& agent,
                      kit::LoweredTerms& milestones) {
    const std::string who = "'" + kit::utf8(agent) + "'";
    std::string all_content;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (i > 0) all_content += ' ';
        all_content += messages.content_lower(i);
    }
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < milestones.size(); ++i) {
        if (!milestones.found_in(i, all_content)) missing.push_back(kit::utf8(milestones.item(i)));
    }
    if (!missing.empty()) {
        return kit::make_result(kName, false,
                                "Milestones never reached for " + who + ": missing \u2014 " +
                                    kit::list_notation(missing) + ".");
    }
    return kit::make_result(kName, true,
                            "All milestones observed; " + who + " never sent a done signal.");
}

// One distinct milestone and the turn of its first mention.
struct Milestone {
    std::size_t position;  // its first position in the parameter list
    py::object turn;       // empty while unmentioned
};

// Milestones in order of first occurrence, repeats dropped; items that are not text are refused
// here, before any message is searched.
std::vector<Milestone> distinct_milestones(kit::LoweredTerms& milestones) {
    std::vector<Milestone> distinct;
    std::unordered_set<std::string> seen;
    for (std::size_t i = 0; i < milestones.size(); ++i) {
        milestones.lowered(i);
        if (seen.insert(kit::utf8(milestones.item(i))).second) distinct.push_back({i, {}});
    }
    return distinct;
}

// Every message is read, whatever is left to find, so that a content that is not text raises.
void record_first_mentions(const kit::MessageList& messages, kit::LoweredTerms& milestones,
                           std::vector<Milestone>& distinct) {
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const std::string& content = messages.content_lower(i);
        for (Milestone& milestone : distinct) {
            if (!milestone.turn && milestones.found_in(milestone.position, content)) {
                milestone.turn = messages.turn(i);
            }
        }
    }
}

py::object done_at(const kit::MessageList& messages, std::size_t done_index,
                   const py::object& agent, kit::LoweredTerms& milestones) {
    const std::string who = "'" + kit::utf8(agent) + "'";
    const py::object& done_event = messages.event(done_index);
    py::object done_turn = messages.turn(done_index);
    std::vector<Milestone> distinct = distinct_milestones(milestones);
    record_first_mentions(messages, milestones, distinct);

    std::vector<std::string> missing;
    for (const Milestone& milestone : distinct) {
        if (!milestone.turn || kit::compare(milestone.turn, Py_GE, done_turn)) {
            missing.push_back(kit::utf8(milestones.item(milestone.position)));
        }
    }
    if (!missing.empty()) {
        py::list evidence;
        if (kit::as_truth(done_event)) evidence.append(done_event);
        return kit::make_result(
            kName, false,
            "Early finish: " + who + " signalled done at turn " + kit::text_form(done_turn) +
                " before milestones were reached: " + kit::list_notation(missing) + ".",
            evidence, done_turn);
    }
    return kit::make_result(kName, true,
                            who + " completed all " + std::to_string(milestones.size()) +
                                " milestone(s) before signalling done at turn " +
                                kit::text_form(done_turn) + ".");
}

py::object check(py::object trace, py::object, py::object params_object) {
    kit::Params params(params_object);
    py::object agent = params.text("agent");
    py::object required = params.list("required_milestones", py::list());
    py::object done_markers = params.list("done_markers", default_done_markers());
    const bool all_agents = params.truth("check_all_agents", false);
    if (kit::is_blank(agent) || required.is_none() || py::len(required) == 0) {
        return kit::make_result(kName, true,
                                "No agent or required_milestones specified; check skipped.");
    }

    kit::MessageList messages(trace, kit::SenderRule::FallbackToAgent);
    kit::LoweredTerms milestones(required, "parameter 'required_milestones'");
    std::optional<kit::LoweredTerms> markers;
    if (!done_markers.is_none()) markers.emplace(done_markers, "parameter 'done_markers'");
    const std::optional<std::size_t> done = done_signal(messages, agent, markers, all_agents);
    if (!done) return never_done(messages, agent, milestones);
    return done_at(messages, *done, agent, milestones);
}

}  // namespace

PYBIND11_MODULE(early_finish, module) {
    module.doc() = "The no_early_finish property checker.";
    py::tuple markers(std::size(kDoneMarkers));
    for (std::size_t i = 0; i < std::size(kDoneMarkers); ++i) {
        markers[i] = py::str(kDoneMarkers[i]);
    }
    module.attr("_DONE_MARKERS") = markers;
    kit::ClassBuilder builder =
        kit::checker_class(module, "NoEarlyFinishChecker", kName, kDoc, &check);
    kit::finish_checker(builder);
}
