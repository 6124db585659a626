// stays_on_task: after a warm-up, a run of consecutive messages of one agent that mention too few
// of its task keywords.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kit/format.hpp"
#include "kit/message.hpp"
#include "kit/params.hpp"
#include "kit/registered.hpp"
#include "kit/result.hpp"
#include "kit/terms.hpp"
#include "kit/text.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kName = "stays_on_task";

const char* const kDoc = R"(Detect when an agent semantically drifts from its assigned objective.

The developer declares task_keywords, terms central to the agent's task. If the agent's
messages consistently fail to reference these keywords after an initial warm-up period, the
agent is flagged as having drifted off-task.

params:
    agent (str): the agent to monitor.
    task_keywords (list of str): terms central to the agent's task.
    min_overlap (float, optional): the fraction of keywords a message must contain to count
        as on-task. Default 0.2.
    max_offtask_consecutive (int, optional): how many consecutive off-task messages fail the
        check. Default 3.
    warmup_turns (int, optional): ignore the first N messages (setup chatter). Default 1.

Example:
    - name: stays_on_task
      params:
        agent: executor
        task_keywords: ["PROJ-101", "analysis", "results"]
        min_overlap: 0.2
        max_offtask_consecutive: 3
)";

const char* const kOverlapDoc =
    "_keyword_overlap(text, keywords)\n--\n\n"
    "Fraction of keywords that appear in text (case-insensitive).";

double overlap(std::string_view lowered_text, kit::LoweredTerms& keywords) {
    std::size_t hits = 0;
    for (std::size_t i = 0; i < keywords.size(); ++i) {
        if (keywords.found_in(i, lowered_text)) ++hits;
    }
    return static_cast<double>(hits) / static_cast<double>(keywords.size());
}

double keyword_overlap(py::object text, py::object keywords_object) {
    kit::LoweredTerms keywords(keywords_object, "keywords");
    if (keywords.empty()) return 1.0;
    kit::require_text(text, "text");
    return overlap(kit::lower(text), keywords);
}

// min_overlap as a whole percentage, halves to even: 0.2 is "20%".
std::string percent(double fraction) {
    return kit::fixed(fraction * 100.0, 0) + "%";
}

py::object check(py::object trace, py::object, py::object params_object) {
    kit::Params params(params_object);
    py::object agent = params.text("agent");
    py::object keywords_object = params.list("task_keywords", py::list());
    const double min_overlap = params.fraction("min_overlap", 0.2);
    kit::Integer max_offtask = params.integer("max_offtask_consecutive", py::int_(3));
    kit::Integer warmup = params.integer("warmup_turns", py::int_(1));
    if (kit::is_blank(agent) || keywords_object.is_none() || py::len(keywords_object) == 0) {
        return kit::make_result(kName, true, "No agent or task_keywords specified; check skipped.");
    }
    const std::string agent_text = kit::utf8(agent);
    // Lower-cased on the first scored message, so a bad keyword raises only when one is scored.
    std::optional<kit::LoweredTerms> keywords;
    std::int64_t position = 0;
    std::int64_t consecutive_offtask = 0;
    py::list offtask_evidence;
    // A tuple copy: reading an event's attributes may run code that changes the list.
    for (py::handle event : py::tuple(kit::messages_of(trace))) {
        kit::MessageView view(event);
        if (!kit::same(view.sender(kit::SenderRule::FallbackToAgent), agent)) continue;
        const std::int64_t index = position++;
        if (index < warmup.get()) continue;
        const std::string content = view.content_lower();
        if (!keywords) keywords.emplace(keywords_object, "parameter 'task_keywords'");
        if (!(overlap(content, *keywords) < min_overlap)) {
            consecutive_offtask = 0;
            offtask_evidence = py::list();
            continue;
        }
        ++consecutive_offtask;
        offtask_evidence.append(event);
        if (consecutive_offtask < max_offtask.get()) continue;
        py::object first_turn = offtask_evidence[0].attr("turn");
        std::string details =
            "Task derailment: '" + agent_text + "' sent " + std::to_string(consecutive_offtask) +
            " consecutive off-task messages (keyword overlap < " + percent(min_overlap) +
            "). First at turn " + kit::text_form(first_turn) + ".";
        return kit::make_result(kName, false, details, offtask_evidence, first_turn);
    }
    return kit::make_result(kName, true,
                            "'" + agent_text + "' stayed on task across all messages.");
}

}  // namespace

PYBIND11_MODULE(goal_focus, module) {
    module.doc() = "The stays_on_task property checker.";
    {
        py::options options;
        options.disable_function_signatures();
        module.def("_keyword_overlap", &keyword_overlap, py::arg("text"), py::arg("keywords"),
                   kOverlapDoc);
    }
    kit::ClassBuilder builder =
        kit::checker_class(module, "StaysOnTaskChecker", kName, kDoc, &check);
    kit::finish_checker(builder);
}
