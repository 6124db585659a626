// task_specification_compliance: per-agent rules of required and forbidden terms, each message
// scored between 0 and 1 and the best or worst message held against a minimum. Every rule is
// judged and every failing rule reported.

#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/bind/errors.hpp"
#include "kit/bind/format.hpp"
#include "kit/bind/module.hpp"
#include "kit/bind/params.hpp"
#include "kit/bind/pyclass.hpp"
#include "kit/bind/registered.hpp"
#include "kit/bind/result.hpp"
#include "kit/bind/terms.hpp"
#include "kit/bind/text.hpp"
#include "kit/search/term_search.hpp"
#include "kit/search/unicode.hpp"
#include "kit/store/agent_walk.hpp"
#include "kit/store/content_search.hpp"
#include "kit/store/fast_skip.hpp"
#include "kit/store/views.hpp"

namespace nb = nanobind;

namespace {

constexpr const char* kName = "task_specification_compliance";

// The entries below feed both kit::Params in check and read_rule's per-key defaults, which
// read_rule fetches by the full key "compliance_rules[*].<key>"; renaming a key here without
// renaming its lookup in read_rule leaves that lookup without a declared default. The range of
// min_compliance has an open minimum, so 0 itself lies outside it.
constexpr kit::Parameter kParameters[] = {
    {.key = "compliance_rules",
     .kind = kit::Kind::list,
     .doc = "one rule per entry, with the keys",
     .fallback = kit::empty_list(),
     .items = kit::Items::mapping,
     .mandatory = true},
    {.key = "compliance_rules[*].agent",
     .kind = kit::Kind::text,
     .doc = "the agent whose messages are judged.",
     .fallback = kit::word(""),
     .names_agent = true,
     .mandatory = true},
    {.key = "compliance_rules[*].required_terms",
     .kind = kit::Kind::list,
     .doc = "terms the agent's messages should contain.",
     .fallback = kit::empty_list(),
     .items = kit::Items::text,
     .mandatory = true},
    {.key = "compliance_rules[*].forbidden_terms",
     .kind = kit::Kind::list,
     .doc = "terms the agent's messages must not contain.",
     .fallback = kit::empty_list(),
     .items = kit::Items::text,
     .mandatory = true},
    {.key = "compliance_rules[*].min_compliance",
     .kind = kit::Kind::fraction,
     .doc = "the minimum score.",
     .fallback = kit::fractional(0.8),
     .range = {.minimum = 0,
               .maximum = 1,
               .minimum_open = true,
               .effect = "no score lies below it (0 or less) or reaches it (above 1), so the "
                         "rule never or always fails"}},
    {.key = "compliance_rules[*].scope",
     .kind = kit::Kind::text,
     .doc = "\"any\" - at least one message complies;\n"
            "    \"all\" - every message must comply.",
     .fallback = kit::word("any")},
    {.key = "compliance_rules[*].label",
     .kind = kit::Kind::text,
     .doc = "a human-readable rule name for reports.",
     .fallback = kit::computed("\"rule for '{agent}'\"")},
};

const kit::ParameterDoc kDoc = {
    .before =
        R"(Verify that an agent's outputs comply with natural-language task specifications.

A keyword-based approximation of LLM-as-judge compliance checking, the approach validated by
MAST. The developer declares required and forbidden terms for specific agents; the checker
computes a compliance score and fails if it falls below min_compliance. For each rule it
evaluates all messages from the target agent and fails if the aggregate score is below the
threshold.

)",
    .parameters = kParameters,
    .after = R"(
Example:
    - name: task_specification_compliance
      params:
        compliance_rules:
          - agent: executor
            label: "must produce report with summary"
            required_terms: ["summary", "findings", "recommendation"]
            forbidden_terms: ["error", "failed", "unable to"]
            min_compliance: 0.7
            scope: any
)",
};

// Documents the module-level _compliance_score; the tuple order it promises matches the make_tuple
// in compliance_score.
const char* const kScoreDoc = R"(Compute a keyword-based compliance score.

Returns (score 0-1, missing required terms, found forbidden terms).
)";

// How many required terms a message lacks and how many forbidden terms it holds.
struct Tally {
    std::size_t missing = 0;
    std::size_t violations = 0;
};

// Each term is tested once with found_in; terms_where runs the same tests again when a report
// needs the term lists, so a failing rule's chosen message is searched twice.
Tally tally(const kit::LowerText& text, kit::LoweredTerms& required, kit::LoweredTerms& forbidden) {
    Tally counted;
    for (std::size_t i = 0; i < required.size(); ++i) {
        if (!required.found_in(i, text)) ++counted.missing;
    }
    for (std::size_t i = 0; i < forbidden.size(); ++i) {
        if (forbidden.found_in(i, text)) ++counted.violations;
    }
    return counted;
}

// The share of required terms present less the share of forbidden terms present, at least 0;
// 1 for a rule without terms.
double score_of(const Tally& counted, std::size_t required, std::size_t forbidden) {
    // Example: 3 required terms with 1 missing and 3 forbidden with 1 found give 2/3 - 1/3 = 0.33;
    // with 2 forbidden found the difference is 2/3 - 2/3 = 0. A rule with required terms only
    // scores the share present, since the penalty is 0.
    if (required == 0 && forbidden == 0) return 1.0;
    // counted.missing never exceeds `required` when the tally was made over the same term list, so
    // the unsigned subtraction stays non-negative.
    const double required_score = required == 0 ? 1.0
                                                : static_cast<double>(required - counted.missing) /
                                                      static_cast<double>(required);
    const double forbidden_penalty =
        forbidden == 0 ? 0.0
                       : static_cast<double>(counted.violations) / static_cast<double>(forbidden);
    const double difference = required_score - forbidden_penalty;
    // The clamp keeps every score in [0, 1], which choose relies on when it treats 1.0 and 0.0 as
    // bounds nothing can beat.
    return difference < 0.0 ? 0.0 : difference;
}

// The terms found in `text` (or, with `found` false, those missing), as the rule wrote them.
nb::list terms_where(kit::LoweredTerms& terms, const kit::LowerText& text, bool found) {
    // The same index selects the tested term and the reported item, so the output keeps the rule's
    // own order and spelling.
    nb::list out;
    for (std::size_t i = 0; i < terms.size(); ++i) {
        if (terms.found_in(i, text) == found) out.append(terms.item(i));
    }
    return out;
}

// Bound as _compliance_score with all three arguments allowed to be None, so a None reaches
// require_text or LoweredTerms and is reported by them.
nb::tuple compliance_score(nb::object content, nb::object required, nb::object forbidden) {
    kit::require_text(content, "content");
    const std::string content_lower = kit::lower_text(kit::utf8(content));
    const kit::LowerText text = kit::LowerText::lowered(content_lower);
    kit::LoweredTerms required_terms(required, "required");
    kit::LoweredTerms forbidden_terms(forbidden, "forbidden");
    const double score = score_of(tally(text, required_terms, forbidden_terms),
                                  required_terms.size(), forbidden_terms.size());
    return nb::make_tuple(score, terms_where(required_terms, text, false),
                          terms_where(forbidden_terms, text, true));
}

// One entry of compliance_rules after read_rule has checked and defaulted it; `where` prefixes
// every error about its keys.
struct Rule {
    std::string where;  // "compliance_rules[2]", for errors
    nb::object agent;
    nb::object required;
    nb::object forbidden;
    double min_compliance = 0.8;
    bool best_message = true;  // scope "any"
    nb::object label;
};

// rule_place(2) gives "compliance_rules[2]", and key_place of that with "agent" gives
// "compliance_rules[2]['agent']".
std::string rule_place(std::size_t index) {
    return "compliance_rules[" + std::to_string(index) + "]";
}

std::string key_place(const std::string& where, const char* key) {
    return where + "['" + key + "']";
}

// A rule that is not a dict raises a TypeError, which ends the whole check at that rule. Absent
// keys take the table's fallbacks, e.g. scope "any" and min_compliance 0.8.
Rule read_rule(nb::handle rule, std::size_t index) {
    Rule read;
    read.where = rule_place(index);
    if (!PyDict_Check(rule.ptr())) {
        throw kit::type_error(read.where + " must be a mapping, got " + kit::type_name(rule));
    }
    auto value = [&](const char* key, nb::handle fallback) {
        return kit::lookup(rule, key, fallback);
    };
    auto declared = [&](const char* key) {
        return value(key, kit::declared_default(kParameters, std::string("compliance_rules[*].") + key));
    };
    read.agent = kit::as_text(declared("agent"), key_place(read.where, "agent"));
    read.required = kit::as_list(declared("required_terms"), key_place(read.where, "required_terms"));
    read.forbidden =
        kit::as_list(declared("forbidden_terms"), key_place(read.where, "forbidden_terms"));
    read.min_compliance =
        kit::as_fraction(declared("min_compliance"), key_place(read.where, "min_compliance"));
    nb::object scope = kit::as_text(declared("scope"), key_place(read.where, "scope"));
    // Only the exact text "any" selects the best message; "all", any other text or a non-text
    // scope selects the worst.
    read.best_message = kit::is_text(scope) && kit::utf8(scope) == "any";
    // The label's table fallback is only a computed description, so the real default is built here
    // from the agent's text.
    nb::str default_label = kit::to_str("rule for '" + kit::text_form(read.agent) + "'");
    read.label = kit::as_text(value("label", default_label), key_place(read.where, "label"));
    return read;
}

// A message picked by choose: its index in `messages` and its score.
struct Chosen {
    std::size_t position;
    double score;
};

// The agent's messages, by position.
std::vector<std::size_t> agent_messages(const kit::Messages& messages, const kit::Value& agent) {
    // The name match is built while the GIL is held; the walk below runs without it. The loop ends
    // once `next` returns a position at or past the end.
    const kit::NameMatch is_agent(messages, agent);
    nb::gil_scoped_release native;
    const auto next = [&](std::size_t from) {
        return kit::next_from(messages, is_agent, kit::SenderRule::FallbackToAgent, from,
                              kit::Reading::Names);
    };
    std::vector<std::size_t> positions;
    for (std::size_t i = next(0); i < messages.size(); i = next(i + 1)) {
        positions.push_back(i);
    }
    return positions;
}

// The best scoring message (the earliest of equals), or with `best_message` false the worst.
// Once no message can do better than the one held, the rest are only checked to be text.
Chosen choose(const kit::Messages& messages, const std::vector<std::size_t>& agent_msgs,
              kit::LoweredTerms& required, kit::LoweredTerms& forbidden, bool best_message) {
    // Scores lie in [0, 1], so a held 1.0 (best) or 0.0 (worst) cannot be strictly beaten, and
    // strict comparisons keep the earliest of equals. Example with best_message and scores 0.5,
    // 1.0, 0.7: the first two are scored, and with fast skips on the third is only read.
    const bool skips = kit::fast_skips();
    nb::gil_scoped_release native;
    const double bound = best_message ? 1.0 : 0.0;
    std::optional<Chosen> chosen;
    std::size_t passed = 0;
    for (std::size_t k = 0; k < agent_msgs.size(); ++k) {
        const std::size_t i = agent_msgs[k];
        if (skips && chosen && chosen->score == bound) {
            messages.content(i);
            ++passed;
            continue;
        }
        // Requests the content kit::kMessagesAhead agent messages ahead while the current one is
        // scored.
        if (k + kit::kMessagesAhead < agent_msgs.size()) {
            messages.prefetch(agent_msgs[k + kit::kMessagesAhead]);
        }
        const kit::LowerText text = kit::lower_content(messages, i);
        const double score =
            score_of(tally(text, required, forbidden), required.size(), forbidden.size());
        const bool better =
            !chosen || (best_message ? score > chosen->score : score < chosen->score);
        if (better) chosen = Chosen{i, score};
    }
    kit::note_skipped(passed);
    // judge_rule only calls this with a non-empty list, and the first message is never skipped
    // because nothing is held yet, so `chosen` is set here.
    return *chosen;
}

// The failure line of one rule, or nothing when the rule holds.
std::optional<std::string> judge_rule(const Rule& rule, const kit::Messages& messages) {
    const std::string label = kit::text_form(rule.label);
    const std::vector<std::size_t> agent_msgs =
        agent_messages(messages, kit::Value::of(rule.agent, false));
    // An agent with no messages fails its rule outright, whatever its terms and threshold.
    if (agent_msgs.empty()) {
        return label + ": no messages from '" + kit::utf8(rule.agent) + "'.";
    }
    // The terms are read once the first message is known to be text, as scoring it reads them.
    kit::lower_content(messages, agent_msgs.front());
    kit::LoweredTerms required(rule.required, key_place(rule.where, "required_terms"));
    kit::LoweredTerms forbidden(rule.forbidden, key_place(rule.where, "forbidden_terms"));
    required.lower_text_terms();
    forbidden.lower_text_terms();
    const Chosen chosen = choose(messages, agent_msgs, required, forbidden, rule.best_message);
    // A score equal to the threshold passes. Example: min_compliance 0.7 and a best score of 0.67
    // gives "label: best compliance score 0.67 < 0.70".
    if (!(chosen.score < rule.min_compliance)) return std::nullopt;
    std::string line = label + (rule.best_message ? ": best" : ": worst") + " compliance score " +
                       kit::two_decimals(chosen.score) + " < " +
                       kit::two_decimals(rule.min_compliance);
    // Only the worst-message report names a turn; the best-message report does not.
    if (!rule.best_message) line += " at turn " + kit::text_form(messages.turn(chosen.position));
    // The chosen message is lowered again because choose keeps only its position and score.
    const kit::LowerText text = kit::lower_content(messages, chosen.position);
    line += ". Missing: " + kit::list_notation(terms_where(required, text, false)) +
            ". Forbidden found: " + kit::list_notation(terms_where(forbidden, text, true)) + ".";
    return line;
}

// The name of every rule for the pass text; rules without agent are named too.
nb::list rule_labels(const std::vector<nb::object>& rules) {
    nb::list labels;
    for (const nb::object& rule : rules) {
        const int has_label = PyDict_Contains(rule.ptr(), nb::str("label").ptr());
        if (has_label < 0) throw nb::python_error();
        if (has_label == 1) {
            labels.append(kit::lookup(rule, "label", nb::none()));
        } else {
            nb::object agent = kit::lookup(rule, "agent", nb::none());
            labels.append(kit::to_str("rule for '" + kit::text_form(agent) + "'"));
        }
    }
    return labels;
}

std::vector<nb::object> items_of(const nb::list& list) {
    std::vector<nb::object> items;
    for (nb::handle item : list) items.push_back(nb::borrow<nb::object>(item));
    return items;
}

// The trace and the parameters go in first and third; the second argument is ignored.
nb::object check(nb::object trace, nb::object, nb::object params_object) {
    kit::Params params(params_object, kParameters);
    nb::object rules_object = params.list("compliance_rules");
    // A None or empty rule list passes without reading the trace.
    if (rules_object.is_none() || nb::len(rules_object) == 0) {
        return kit::make_result(kName, true, "No compliance_rules specified; check skipped.");
    }
    // A copy, so the rules judged are the rules counted whatever happens to the list meanwhile.
    const std::vector<nb::object> rules = items_of(nb::borrow<nb::list>(rules_object));
    const kit::Messages messages(trace);
    std::vector<std::string> failures;
    for (std::size_t index = 0; index < rules.size(); ++index) {
        Rule rule = read_rule(rules[index], index);
        // A rule with a blank agent is skipped, yet it is still counted in the pass message's
        // total.
        if (kit::is_blank(rule.agent)) continue;
        std::optional<std::string> line = judge_rule(rule, messages);
        if (line) failures.push_back(std::move(*line));
    }
    // Every rule is judged before reporting, and the failure lines are joined with "; " in rule
    // order.
    if (!failures.empty()) {
        std::string details = "Task specification compliance failures: ";
        for (std::size_t i = 0; i < failures.size(); ++i) {
            if (i > 0) details += "; ";
            details += failures[i];
        }
        return kit::make_result(kName, false, details);
    }
    return kit::make_result(kName, true,
                            "All " + std::to_string(rules.size()) + " compliance rule(s) passed: " +
                                kit::list_notation(rule_labels(rules)) + ".");
}

}  // namespace

KORVALE_MODULE(brief_conformance, module) {
    module.doc() = "The task_specification_compliance property checker.";
    // The argument names and None-acceptance here make up the Python signature of
    // _compliance_score.
    kit::define_documented(module, "_compliance_score", "(content, required, forbidden)", kScoreDoc,
                           &compliance_score, nb::arg("content").none(), nb::arg("required").none(),
                           nb::arg("forbidden").none());
    kit::ClassBuilder builder =
        kit::checker_class(module, "TaskSpecificationComplianceChecker", kName, kDoc, &check);
    kit::finish_checker(builder);
}
