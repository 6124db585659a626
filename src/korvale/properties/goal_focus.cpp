// stays_on_task: after a warm-up, a run of consecutive messages of one agent that mention too few
// of its task keywords.

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kit/bind/format.hpp"
#include "kit/bind/module.hpp"
#include "kit/bind/params.hpp"
#include "kit/bind/pyclass.hpp"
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

constexpr const char* kName = "stays_on_task";

// The table serves twice: Params reads each value by its key in check, and kDoc lists it in the
// class documentation. For min_overlap the open minimum and the maximum of 1 bound the range.
constexpr kit::Parameter kParameters[] = {
    kit::judged_agent("the agent to monitor."),
    {.key = "task_keywords",
     .kind = kit::Kind::list,
     .doc = "terms central to the agent's task.",
     .fallback = kit::empty_list(),
     .items = kit::Items::text,
     .mandatory = true},
    {.key = "min_overlap",
     .kind = kit::Kind::fraction,
     .doc = "the fraction of keywords a message must contain to count\n"
            "as on-task.",
     .fallback = kit::fractional(0.2),
     .range = {.minimum = 0,
               .maximum = 1,
               .minimum_open = true,
               .effect = "every message then counts as on-task (0 or less) or as off-task "
                         "(above 1)"}},
    {.key = "max_offtask_consecutive",
     .kind = kit::Kind::integer,
     .doc = "how many consecutive off-task messages fail the\n"
            "check.",
     .fallback = kit::whole(3)},
    {.key = "warmup_turns",
     .kind = kit::Kind::integer,
     .doc = "ignore the first N messages (setup chatter).",
     .fallback = kit::whole(1)},
};

const kit::ParameterDoc kDoc = {
    .before = R"(Detect when an agent semantically drifts from its assigned objective.

The developer declares task_keywords, terms central to the agent's task. If the agent's
messages consistently fail to reference these keywords after an initial warm-up period, the
agent is flagged as having drifted off-task.

)",
    .parameters = kParameters,
    .after = R"(
Example:
    - name: stays_on_task
      params:
        agent: executor
        task_keywords: ["PROJ-101", "analysis", "results"]
        min_overlap: 0.2
        max_offtask_consecutive: 3
)",
};

const char* const kOverlapDoc = "Fraction of keywords that appear in text (case-insensitive).";

// Whether at least `min_overlap` of the keywords occur in `text`. Once every keyword is known
// to be text (see LoweredTerms::lower_text_terms), the count stops as soon as it is reached.
bool on_task(const kit::LowerText& text, kit::LoweredTerms& keywords, double min_overlap,
             bool all_text) {
    // The keyword count is a double so that hits/count is a fraction; check skips the trace when
    // task_keywords is empty.
    const auto count = static_cast<double>(keywords.size());
    std::size_t hits = 0;
    for (std::size_t i = 0; i < keywords.size(); ++i) {
        if (!keywords.found_in(i, text)) continue;
        ++hits;
        // The test is written as !(ratio < min_overlap) to match the final test exactly. With 5
        // keywords and min_overlap 0.2, the first hit gives 0.2, which is not below 0.2, so the
        // message is on-task at once. Without all_text, every keyword is looked up before
        // deciding.
        if (all_text && !(static_cast<double>(hits) / count < min_overlap)) return true;
    }
    // With 5 keywords and 0 hits, 0.0 < 0.2, so the message is off-task.
    return !(static_cast<double>(hits) / count < min_overlap);
}

double keyword_overlap(nb::object text, nb::object keywords_object) {
    kit::LoweredTerms keywords(keywords_object, "keywords");
    // With no keywords the result is 1.0 before text is checked, so a non-text argument raises
    // only when there are keywords.
    if (keywords.empty()) return 1.0;
    kit::require_text(text, "text");
    // The text is lowered once, and every keyword is searched in that one string.
    const std::string lowered = kit::lower_text(kit::utf8(text));
    std::size_t hits = 0;
    for (std::size_t i = 0; i < keywords.size(); ++i) {
        if (keywords.found_in(i, lowered)) ++hits;
    }
    // For example, 2 of 5 keywords found gives 0.4.
    return static_cast<double>(hits) / static_cast<double>(keywords.size());
}

// min_overlap as a whole percentage, halves to even: 0.2 is "20%".
std::string percent(double fraction) {
    return kit::fixed(fraction * 100.0, 0) + "%";
}

// The two bound integers and the fraction that offtask_run needs, passed together.
struct Settings {
    double min_overlap;
    kit::BoundInteger max_offtask;
    kit::BoundInteger warmup;
};

// The first run of `max_offtask` consecutive off-task messages of the agent after the warm-up,
// as message positions; empty when there is none. The agent's messages are told first, every
// sender before any content is read.
std::vector<std::size_t> offtask_run(const kit::Messages& messages, const kit::Value& agent,
                                     kit::LoweredTerms& keywords, const Settings& settings) {
    // Asked while the GIL is still held, ahead of the release on the next line; the answer
    // switches on_task's early exit for the whole scan.
    const bool all_text = keywords.lower_text_terms();
    nb::gil_scoped_release native;
    const kit::SentBy sent(messages, agent, kit::SenderRule::FallbackToAgent);
    const auto next = [&](std::size_t from) { return sent.next(from, kit::Reading::Contents); };
    // Counts the agent's messages only, not trace positions, so the warm-up skips the agent's
    // first N messages wherever they sit in the trace.
    std::int64_t position = 0;
    std::vector<std::size_t> run;
    for (std::size_t i = next(0); i < messages.size(); i = next(i + 1)) {
        // Post-increment: with warmup 1 only the agent's first message is skipped; 0 or less skips
        // none.
        if (position++ < settings.warmup.get()) continue;
        if (on_task(kit::lower_content(messages, i), keywords, settings.min_overlap, all_text)) {
            // An on-task message ends the run. Other agents' messages are never visited, so they
            // neither break a run nor join it.
            run.clear();
            continue;
        }
        run.push_back(i);
        // The test comes after the push, so the returned run holds exactly max_offtask entries.
        // With 3, the third consecutive off-task message returns; with 0 or less, the first one
        // does.
        if (static_cast<std::int64_t>(run.size()) >= settings.max_offtask.get()) return run;
    }
    // A run still shorter than max_offtask when the trace ends does not fail the check.
    return {};
}

// All parameters are read and validated before the blank test, so a bad value raises even when the
// check would then be skipped.
nb::object check(nb::object trace, nb::object, nb::object params_object) {
    kit::Params params(params_object, kParameters);
    nb::object agent = params.text("agent");
    nb::object keywords_object = params.list("task_keywords");
    const double min_overlap = params.fraction("min_overlap");
    kit::Integer max_offtask = params.integer("max_offtask_consecutive");
    kit::Integer warmup = params.integer("warmup_turns");
    if (kit::is_blank(agent) || keywords_object.is_none() || nb::len(keywords_object) == 0) {
        return kit::make_result(kName, true, "No agent or task_keywords specified; check skipped.");
    }
    const std::string agent_text = kit::utf8(agent);
    kit::LoweredTerms keywords(keywords_object, "parameter 'task_keywords'");
    const kit::Messages messages(trace);
    // Settings are built only after the skip test.
    const Settings settings{min_overlap, kit::BoundInteger(max_offtask), kit::BoundInteger(warmup)};
    const std::vector<std::size_t> run =
        offtask_run(messages, kit::Value::of(agent, false), keywords, settings);
    if (run.empty()) {
        return kit::make_result(kName, true,
                                "'" + agent_text + "' stayed on task across all messages.");
    }
    nb::list evidence;
    for (std::size_t i : run) evidence.append(messages.object(i));
    // The failure is reported at the turn of the run's first message, not its last.
    nb::object first_turn = messages.turn(run.front());
    std::string details =
        "Task derailment: '" + agent_text + "' sent " + std::to_string(run.size()) +
        " consecutive off-task messages (keyword overlap < " + percent(min_overlap) +
        "). First at turn " + kit::text_form(first_turn) + ".";
    return kit::make_result(kName, false, details, evidence, first_turn);
}

}  // namespace

KORVALE_MODULE(goal_focus, module) {
    module.doc() = "The stays_on_task property checker.";
    kit::define_documented(module, "_keyword_overlap", "(text, keywords)", kOverlapDoc,
                           &keyword_overlap, nb::arg("text").none(), nb::arg("keywords").none());
    kit::ClassBuilder builder =
        kit::checker_class(module, "StaysOnTaskChecker", kName, kDoc, &check);
    kit::finish_checker(builder);
}
