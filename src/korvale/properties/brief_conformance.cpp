// task_specification_compliance: per-agent rules of required and forbidden terms, each message
// scored between 0 and 1 and the best or worst message held against a minimum. Every rule is
// judged and every failing rule reported.

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/format.hpp"
#include "kit/message.hpp"
#include "kit/params.hpp"
#include "kit/registered.hpp"
#include "kit/result.hpp"
#include "kit/terms.hpp"
#include "kit/text.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kName = "task_specification_compliance";

const char* const kDoc =
    R"(Verify that an agent's outputs comply with natural-language task specifications.

A keyword-based approximation of LLM-as-judge compliance checking, the approach validated by
MAST. The developer declares required and forbidden terms for specific agents; the checker
computes a compliance score and fails if it falls below min_compliance. For each rule it
evaluates all messages from the target agent and fails if the aggregate score is below the
threshold.

params:
    compliance_rules (list of mappings): one rule per entry, with the keys
        agent (str): the agent whose messages are judged.
        required_terms (list of str): terms the agent's messages should contain.
        forbidden_terms (list of str): terms the agent's messages must not contain.
        min_compliance (float, optional): the minimum score. Default 0.8.
        scope (str, optional): "any" - at least one message complies;
            "all" - every message must comply. Default "any".
        label (str, optional): a human-readable rule name for reports.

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
)";

const char* const kScoreDoc = R"(_compliance_score(content, required, forbidden)
--

Compute a keyword-based compliance score.

Returns (score 0-1, missing required terms, found forbidden terms).
)";

// The score of one message, with the positions of the terms behind it.
struct Compliance {
    double score = 1.0;
    std::vector<std::size_t> missing;
    std::vector<std::size_t> violations;
};

Compliance compliance(std::string_view content_lower, kit::LoweredTerms& required,
                      kit::LoweredTerms& forbidden) {
    Compliance result;
    for (std::size_t i = 0; i < required.size(); ++i) {
        if (!required.found_in(i, content_lower)) result.missing.push_back(i);
    }
    for (std::size_t i = 0; i < forbidden.size(); ++i) {
        if (forbidden.found_in(i, content_lower)) result.violations.push_back(i);
    }
    if (required.empty() && forbidden.empty()) return result;
    const double required_score =
        required.empty() ? 1.0
                         : static_cast<double>(required.size() - result.missing.size()) /
                               static_cast<double>(required.size());
    const double forbidden_penalty =
        forbidden.empty()
            ? 0.0
            : static_cast<double>(result.violations.size()) / static_cast<double>(forbidden.size());
    const double difference = required_score - forbidden_penalty;
    result.score = difference < 0.0 ? 0.0 : difference;
    return result;
}

// The terms at `positions`, as the rule wrote them.
py::list terms_at(const kit::LoweredTerms& terms, const std::vector<std::size_t>& positions) {
    py::list out;
    for (std::size_t position : positions) out.append(terms.item(position));
    return out;
}

py::tuple compliance_score(py::object content, py::object required, py::object forbidden) {
    kit::require_text(content, "content");
    const std::string content_lower = kit::lower(content);
    kit::LoweredTerms required_terms(required, "required");
    kit::LoweredTerms forbidden_terms(forbidden, "forbidden");
    Compliance result = compliance(content_lower, required_terms, forbidden_terms);
    return py::make_tuple(result.score, terms_at(required_terms, result.missing),
                          terms_at(forbidden_terms, result.violations));
}

struct Rule {
    std::string where;  // "compliance_rules[2]", for errors
    py::object agent;
    py::object required;
    py::object forbidden;
    double min_compliance = 0.8;
    bool best_message = true;  // scope "any"
    py::object label;
};

std::string rule_place(std::size_t index) {
    return "compliance_rules[" + std::to_string(index) + "]";
}

std::string key_place(const std::string& where, const char* key) {
    return where + "['" + key + "']";
}

Rule read_rule(py::handle rule, std::size_t index) {
    Rule read;
    read.where = rule_place(index);
    if (!PyDict_Check(rule.ptr())) {
        throw py::type_error(read.where + " must be a mapping, got " + kit::type_name(rule));
    }
    auto value = [&](const char* key, py::handle fallback) {
        return kit::lookup(rule, key, fallback);
    };
    read.agent = kit::as_text(value("agent", py::str("")), key_place(read.where, "agent"));
    read.required =
        kit::as_list(value("required_terms", py::list()), key_place(read.where, "required_terms"));
    read.forbidden = kit::as_list(value("forbidden_terms", py::list()),
                                  key_place(read.where, "forbidden_terms"));
    read.min_compliance = kit::as_fraction(value("min_compliance", py::float_(0.8)),
                                           key_place(read.where, "min_compliance"));
    py::object scope = kit::as_text(value("scope", py::str("any")), key_place(read.where, "scope"));
    read.best_message = kit::is_text(scope) && kit::utf8(scope) == "any";
    py::str default_label = kit::to_str("rule for '" + kit::text_form(read.agent) + "'");
    read.label = kit::as_text(value("label", default_label), key_place(read.where, "label"));
    return read;
}

struct Chosen {
    Compliance compliance;
    py::object event;
};

// The failure line of one rule, or nothing when the rule holds.
std::optional<std::string> judge_rule(const Rule& rule, const py::tuple& messages) {
    const std::string label = kit::text_form(rule.label);
    std::vector<py::object> agent_msgs;
    for (py::handle event : messages) {
        kit::MessageView view(event);
        if (kit::same(view.sender(kit::SenderRule::FallbackToAgent), rule.agent)) {
            agent_msgs.push_back(py::reinterpret_borrow<py::object>(event));
        }
    }
    if (agent_msgs.empty()) {
        return label + ": no messages from '" + kit::utf8(rule.agent) + "'.";
    }
    std::optional<kit::LoweredTerms> required;
    std::optional<kit::LoweredTerms> forbidden;
    std::optional<Chosen> chosen;
    for (const py::object& event : agent_msgs) {
        const std::string content_lower = kit::MessageView(event).content_lower();
        if (!required) {
            required.emplace(rule.required, key_place(rule.where, "required_terms"));
            forbidden.emplace(rule.forbidden, key_place(rule.where, "forbidden_terms"));
        }
        Compliance scored = compliance(content_lower, *required, *forbidden);
        const bool better =
            !chosen || (rule.best_message ? scored.score > chosen->compliance.score
                                          : scored.score < chosen->compliance.score);
        if (better) chosen = Chosen{std::move(scored), event};
    }
    if (!(chosen->compliance.score < rule.min_compliance)) return std::nullopt;
    std::string line = label + (rule.best_message ? ": best" : ": worst") + " compliance score " +
                       kit::two_decimals(chosen->compliance.score) + " < " +
                       kit::two_decimals(rule.min_compliance);
    if (!rule.best_message) line += " at turn " + kit::text_form(chosen->event.attr("turn"));
    line += ". Missing: " + kit::list_notation(terms_at(*required, chosen->compliance.missing)) +
            ". Forbidden found: " +
            kit::list_notation(terms_at(*forbidden, chosen->compliance.violations)) + ".";
    return line;
}

// The name of every rule for the pass text; rules without agent are named too.
py::list rule_labels(const std::vector<py::object>& rules) {
    py::list labels;
    for (const py::object& rule : rules) {
        const int has_label = PyDict_Contains(rule.ptr(), py::str("label").ptr());
        if (has_label < 0) throw py::error_already_set();
        if (has_label == 1) {
            labels.append(kit::lookup(rule, "label", py::none()));
        } else {
            py::object agent = kit::lookup(rule, "agent", py::none());
            labels.append(kit::to_str("rule for '" + kit::text_form(agent) + "'"));
        }
    }
    return labels;
}

std::vector<py::object> items_of(const py::list& list) {
    std::vector<py::object> items;
    for (py::handle item : list) items.push_back(py::reinterpret_borrow<py::object>(item));
    return items;
}

py::object check(py::object trace, py::object, py::object params_object) {
    kit::Params params(params_object);
    py::object rules_object = params.list("compliance_rules", py::list());
    if (rules_object.is_none() || py::len(rules_object) == 0) {
        return kit::make_result(kName, true, "No compliance_rules specified; check skipped.");
    }
    // A copy, so the rules judged are the rules counted whatever happens to the list meanwhile.
    const std::vector<py::object> rules = items_of(py::reinterpret_borrow<py::list>(rules_object));
    // A tuple copy: reading an event's attributes may run code that changes the list.
    const py::tuple messages(kit::messages_of(trace));
    std::vector<std::string> failures;
    for (std::size_t index = 0; index < rules.size(); ++index) {
        Rule rule = read_rule(rules[index], index);
        if (kit::is_blank(rule.agent)) continue;
        std::optional<std::string> line = judge_rule(rule, messages);
        if (line) failures.push_back(std::move(*line));
    }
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

PYBIND11_MODULE(brief_conformance, module) {
    module.doc() = "The task_specification_compliance property checker.";
    {
        py::options options;
        options.disable_function_signatures();
        module.def("_compliance_score", &compliance_score, py::arg("content"), py::arg("required"),
                   py::arg("forbidden"), kScoreDoc);
    }
    kit::ClassBuilder builder =
        kit::checker_class(module, "TaskSpecificationComplianceChecker", kName, kDoc, &check);
    kit::finish_checker(builder);
}
