// no_early_finish: an agent declaring its work done before every required milestone has shown up
// in the conversation.

#include <pybind11/pybind11.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "kit/format.hpp"
#include "kit/message.hpp"
#include "kit/needles.hpp"
#include "kit/params.hpp"
#include "kit/registered.hpp"
#include "kit/result.hpp"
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

// The position of the first message that signals done, or -1.
Py_ssize_t done_signal(const py::list& messages, const py::object& agent, kit::Needles& markers,
                       bool all_agents) {
    for (Py_ssize_t index = 0; index < PyList_GET_SIZE(messages.ptr()); ++index) {
        kit::MessageView view(messages[index]);
        if (!all_agents && !kit::same(view.sender(kit::SenderRule::FallbackToAgent), agent)) {
            continue;
        }
        if (markers.first_in(view.content_lower()) >= 0) return index;
    }
    return -1;
}

py::object never_done(const py::list& messages, const py::object& agent, kit::Needles& milestones) {
    std::string all_content;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(messages.ptr()); ++i) {
        if (i > 0) all_content += ' ';
        all_content += kit::MessageView(messages[i]).content_lower();
    }
    std::vector<std::string> missing;
    for (Py_ssize_t i = 0; i < milestones.size(); ++i) {
        if (!kit::contains(all_content, milestones.lowered(i))) {
            missing.push_back(kit::utf8(milestones.item(i)));
        }
    }
    const std::string who = "'" + kit::utf8(agent) + "'";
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
    Py_ssize_t position;  // its first position in the parameter list
    py::object turn;      // empty while unmentioned
};

// Milestones in order of first occurrence, repeats dropped; items that are not text are refused
// here, before any message is searched.
std::vector<Milestone> distinct_milestones(kit::Needles& milestones) {
    std::vector<Milestone> distinct;
    std::unordered_set<std::string> seen;
    for (Py_ssize_t i = 0; i < milestones.size(); ++i) {
        milestones.lowered(i);
        if (seen.insert(kit::utf8(milestones.item(i))).second) distinct.push_back({i, {}});
    }
    return distinct;
}

void record_first_mentions(const py::list& messages, kit::Needles& milestones,
                           std::vector<Milestone>& distinct) {
    std::size_t unmentioned = distinct.size();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(messages.ptr()); ++i) {
        kit::MessageView view(messages[i]);
        if (unmentioned == 0) {
            view.content_text();  // nothing left to find, but a content must still be text
            continue;
        }
        const std::string content = view.content_lower();
        for (Milestone& milestone : distinct) {
            if (milestone.turn || !kit::contains(content, milestones.lowered(milestone.position))) {
                continue;
            }
            milestone.turn = view.turn();
            --unmentioned;
        }
    }
}

py::object done_at(const py::list& messages, Py_ssize_t done_index, const py::object& agent,
                   kit::Needles& milestones) {
    py::object done_event = messages[done_index];
    py::object done_turn = done_event.attr("turn");
    std::vector<Milestone> distinct = distinct_milestones(milestones);
    record_first_mentions(messages, milestones, distinct);

    std::vector<std::string> missing;
    for (const Milestone& milestone : distinct) {
        if (!milestone.turn || kit::compare(milestone.turn, Py_GE, done_turn)) {
            missing.push_back(kit::utf8(milestones.item(milestone.position)));
        }
    }
    const std::string who = "'" + kit::utf8(agent) + "'";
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

    py::list messages = kit::messages_of(trace);
    kit::Needles milestones(required, "parameter 'required_milestones'");
    kit::Needles markers(done_markers, "parameter 'done_markers'");
    const Py_ssize_t done_index = done_signal(messages, agent, markers, all_agents);
    if (done_index < 0) return never_done(messages, agent, milestones);
    return done_at(messages, done_index, agent, milestones);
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
