// The scenario file's schema (five pydantic records), its one cross-field check, and the loader.

#include <pybind11/pybind11.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kit/format.hpp"
#include "kit/params.hpp"
#include "kit/pyclass.hpp"
#include "kit/text.hpp"

namespace py = pybind11;

namespace {

const char* const kLoadScenarioDoc = R"(Load and validate a YAML scenario file.

Args:
    path: Path to the scenario file.

Returns:
    The validated ScenarioConfig.

Raises:
    FileNotFoundError: If the file does not exist.
    ValueError: If the content fails validation.
)";

const char* const kReadDocumentDoc =
    R"(The parsed mapping of a scenario file, before validation: what load_scenario validates.

Raises FileNotFoundError, ValueError (not a mapping; aliases or nesting beyond the loader's
bounds) and the YAML library's error, as load_scenario does.
)";

const char* const kParseYamlDoc =
    R"(Parse YAML text with PyYAML's safe loader (the C one where installed). A document whose aliases
repeat more than 100000 values or that nests more than 200 levels deep is refused with a
ValueError naming `source`, before any value is built.
)";

struct Names {
    py::object base_model, field, model_validator, optional, builtins;
};

py::object optional_of(const Names& names, const char* type) {
    return names.optional[names.builtins.attr(type)];
}

py::object list_of(const Names& names, py::handle record) {
    return names.builtins.attr("list")[record];
}

py::object fresh(const Names& names, const char* factory) {
    return names.field(py::arg("default_factory") = names.builtins.attr(factory));
}

kit::ClassBuilder record(py::module_& module, const Names& names, const char* name,
                         const char* doc) {
    return kit::ClassBuilder(module, name, py::make_tuple(names.base_model), doc);
}

py::object agent_config(py::module_& module, const Names& names) {
    auto builder =
        record(module, names, "AgentConfig", "Configuration for one agent in a scenario.");
    builder.annotate("name", names.builtins.attr("str"))
        .annotate("role", optional_of(names, "str"))
        .attr("role", py::none())
        .annotate("config", names.builtins.attr("dict"))
        .attr("config", fresh(names, "dict"));
    return builder.build();
}

py::object fault_config(py::module_& module, const Names& names) {
    auto builder = record(module, names, "FaultConfig", "A fault injection directive.");
    builder.annotate("at_turn", names.builtins.attr("int"))
        .annotate("action", names.builtins.attr("str"))
        .annotate("target", names.builtins.attr("str"))
        .annotate("params", names.builtins.attr("dict"))
        .attr("params", fresh(names, "dict"));
    return builder.build();
}

py::object property_config(py::module_& module, const Names& names) {
    auto builder = record(module, names, "PropertyConfig",
                          "An assertion to check against the simulation trace.");
    builder.annotate("name", names.builtins.attr("str"))
        .annotate("params", names.builtins.attr("dict"))
        .attr("params", fresh(names, "dict"));
    return builder.build();
}

py::object milestone_config(py::module_& module, const Names& names) {
    auto builder =
        record(module, names, "MilestoneConfig",
               "A named progress milestone that can be tracked during a simulation run.");
    builder.annotate("name", names.builtins.attr("str"))
        .annotate("marker", names.builtins.attr("str"))
        .annotate("agent", optional_of(names, "str"))
        .attr("agent", py::none());
    return builder.build();
}

// Raised through a str made with kit::to_str, so text with lone surrogates (a file name that is
// not UTF-8) is quoted as it stands instead of failing to decode.
[[noreturn]] void raise_error(PyObject* type, const std::string& message) {
    PyErr_SetObject(type, kit::to_str(message).ptr());
    throw py::error_already_set();
}

// Every fault must target a declared agent; only the first offender is named.
py::object validate_agent_references(py::object scenario) {
    std::set<std::string> declared;
    for (py::handle agent : scenario.attr("agents")) declared.insert(kit::utf8(agent.attr("name")));
    for (py::handle fault : scenario.attr("inject")) {
        py::object target = fault.attr("target");
        if (declared.count(kit::utf8(target)) == 0) {
            std::vector<std::string> names(declared.begin(), declared.end());
            throw py::value_error(
                "Fault target '" + kit::utf8(target) +
                "' is not a declared agent. Declared agents: " + kit::list_notation(names));
        }
    }
    return scenario;
}

py::object scenario_config(py::module_& module, const Names& names, const py::object& agent,
                           const py::object& fault, const py::object& assertion,
                           const py::object& milestone) {
    auto builder = record(module, names, "ScenarioConfig",
                          "Full configuration for one test scenario, loaded from YAML.");
    builder.annotate("name", names.builtins.attr("str"))
        .annotate("agents", list_of(names, agent))
        .annotate("turns", names.builtins.attr("int"))
        .attr("turns", py::int_(20))
        .annotate("inject", list_of(names, fault))
        .attr("inject", fresh(names, "list"))
        .annotate("assertions", list_of(names, assertion))
        .attr("assertions", fresh(names, "list"))
        .annotate("runs", names.builtins.attr("int"))
        .attr("runs", py::int_(5))
        .annotate("setup", names.builtins.attr("dict"))
        .attr("setup", fresh(names, "dict"))
        .annotate("agents_file", optional_of(names, "str"))
        .attr("agents_file", py::none())
        .annotate("milestones", list_of(names, milestone))
        .attr("milestones", fresh(names, "list"));
    py::cpp_function validator = kit::ClassBuilder::documented(
        "_validate_agent_references", "(self, /)", "", &validate_agent_references);
    py::object method = py::reinterpret_steal<py::object>(PyInstanceMethod_New(validator.ptr()));
    builder.attr("_validate_agent_references",
                 names.model_validator(py::arg("mode") = "after")(method));
    return builder.build();
}

[[noreturn]] void raise_not_found(const py::object& path) {
    py::object parent = path.attr("parent");
    py::list candidates;
    for (const char* pattern : {"*.yaml", "*.yml"}) {
        for (py::handle entry : parent.attr("glob")(pattern)) candidates.append(py::str(entry));
    }
    std::string hint;
    if (py::len(candidates) > 0)
        hint = " Did you mean one of: " + kit::list_notation(candidates) + "?";
    raise_error(PyExc_FileNotFoundError,
                "Scenario file not found: " + kit::text_form(path) + "." + hint);
}

// Bounds on what a scenario file may make the loader build: aliases repeat nodes without
// copying them, but whatever later walks the value (validation, error texts, checkers turning
// setup values into text) pays for every repetition.
constexpr long long kMaxAliasNodes = 100000;
constexpr long kMaxDepth = 200;

struct EventKinds {
    py::object scalar, alias, sequence_start, mapping_start, sequence_end, mapping_end;
};

EventKinds event_kinds(const py::object& yaml) {
    return {yaml.attr("ScalarEvent"),        yaml.attr("AliasEvent"),
            yaml.attr("SequenceStartEvent"), yaml.attr("MappingStartEvent"),
            yaml.attr("SequenceEndEvent"),   yaml.attr("MappingEndEvent")};
}

// PyYAML's C safe loader where PyYAML was built with libyaml. It refuses a few texts that the
// pure-Python safe loader reads (a "\ud800" escape), so a text it refuses is read again by the
// pure-Python loader, whose answer stands.
py::object fast_safe_loader(const py::object& yaml) {
    if (py::hasattr(yaml, "CSafeLoader")) return yaml.attr("CSafeLoader");
    return yaml.attr("SafeLoader");
}

long event_line(py::handle event) {
    return py::cast<long>(event.attr("start_mark").attr("line")) + 1;
}

// Walks the parser's events (no value is built) and refuses a document nested deeper than
// kMaxDepth or whose aliases would repeat more than kMaxAliasNodes nodes.
void check_bounds(const py::object& yaml, const py::object& loader, const py::object& stream,
                  const std::string& source) {
    const EventKinds kinds = event_kinds(yaml);
    std::map<std::string, long long> anchored_size;
    std::vector<std::pair<py::object, long long>> open;  // anchor and node count at its start
    long long nodes = 0, repeated = 0;
    for (py::handle event : yaml.attr("parse")(stream, py::arg("Loader") = loader)) {
        py::handle kind(reinterpret_cast<PyObject*>(Py_TYPE(event.ptr())));
        if (kind.is(kinds.alias)) {
            auto found = anchored_size.find(kit::utf8(event.attr("anchor")));
            const long long size = found == anchored_size.end() ? 1 : found->second;
            nodes += size;
            repeated += size;
            if (repeated > kMaxAliasNodes) {
                raise_error(PyExc_ValueError, source + ": its YAML aliases repeat more than " +
                                                  std::to_string(kMaxAliasNodes) +
                                                  " values (line " +
                                                  std::to_string(event_line(event)) + "); refused");
            }
        } else if (kind.is(kinds.scalar)) {
            ++nodes;
            py::object anchor = event.attr("anchor");
            if (!anchor.is_none()) anchored_size[kit::utf8(anchor)] = 1;
        } else if (kind.is(kinds.sequence_start) || kind.is(kinds.mapping_start)) {
            if (static_cast<long>(open.size()) >= kMaxDepth) {
                raise_error(PyExc_ValueError, source + ": nested more than " +
                                                  std::to_string(kMaxDepth) +
                                                  " levels deep (line " +
                                                  std::to_string(event_line(event)) + "); refused");
            }
            open.emplace_back(event.attr("anchor"), nodes);
            ++nodes;
        } else if (kind.is(kinds.sequence_end) || kind.is(kinds.mapping_end)) {
            auto [anchor, start] = std::move(open.back());
            open.pop_back();
            if (!anchor.is_none()) anchored_size[kit::utf8(anchor)] = nodes - start;
        }
    }
}

// A text stream over `text` that PyYAML's marks name after `source`.
py::object named_stream(const py::object& text, const std::string& source) {
    py::object stream = py::module_::import("io").attr("StringIO")(text);
    stream.attr("name") = kit::to_str(source);
    return stream;
}

py::object parse_with(const py::object& yaml, const py::object& loader, const py::object& text,
                      const std::string& source) {
    check_bounds(yaml, loader, named_stream(text, source), source);
    return yaml.attr("load")(named_stream(text, source), py::arg("Loader") = loader);
}

py::object parse_yaml_text(const py::object& yaml, const py::object& text,
                           const std::string& source) {
    py::object fast = fast_safe_loader(yaml);
    py::object plain = yaml.attr("SafeLoader");
    if (fast.is(plain)) return parse_with(yaml, plain, text, source);
    try {
        return parse_with(yaml, fast, text, source);
    } catch (py::error_already_set& error) {
        if (!error.matches(yaml.attr("YAMLError"))) throw;
    }
    return parse_with(yaml, plain, text, source);
}

py::object read_text(const py::object& path) {
    py::object stream = path.attr("open")();
    py::object text;
    try {
        text = stream.attr("read")();
    } catch (...) {
        stream.attr("close")();
        throw;
    }
    stream.attr("close")();
    return text;
}

py::object read_document(py::object path, const py::module_& module) {
    if (!kit::as_truth(path.attr("exists")())) raise_not_found(path);
    py::object raw = parse_yaml_text(module.attr("yaml"), read_text(path), kit::text_form(path));
    if (!PyDict_Check(raw.ptr())) {
        raise_error(PyExc_ValueError, "Scenario file must be a YAML mapping, got " +
                                          kit::type_name(raw) + ": " + kit::text_form(path));
    }
    return raw;
}

py::object load_scenario(py::object path, const py::module_& module) {
    py::object raw = read_document(std::move(path), module);
    return module.attr("ScenarioConfig").attr("model_validate")(raw);
}

}  // namespace

PYBIND11_MODULE(scenario, module) {
    module.doc() = "Scenario model: the records of a scenario file and its loader.";
    py::module_ pydantic = py::module_::import("pydantic");
    module.attr("Path") = py::module_::import("pathlib").attr("Path");
    module.attr("yaml") = py::module_::import("yaml");
    module.attr("BaseModel") = pydantic.attr("BaseModel");
    module.attr("Field") = pydantic.attr("Field");
    module.attr("model_validator") = pydantic.attr("model_validator");

    Names names{pydantic.attr("BaseModel"), pydantic.attr("Field"),
                pydantic.attr("model_validator"), py::module_::import("typing").attr("Optional"),
                py::module_::import("builtins")};
    py::object agent = agent_config(module, names);
    py::object fault = fault_config(module, names);
    py::object assertion = property_config(module, names);
    py::object milestone = milestone_config(module, names);
    scenario_config(module, names, agent, fault, assertion, milestone);

    kit::define_documented(
        module, "load_scenario", "(path)", kLoadScenarioDoc,
        [module](py::object path) { return load_scenario(std::move(path), module); },
        py::arg("path"));
    kit::define_documented(
        module, "read_scenario_document", "(path)", kReadDocumentDoc,
        [module](py::object path) { return read_document(std::move(path), module); },
        py::arg("path"));
    kit::define_documented(
        module, "parse_yaml", "(text, source)", kParseYamlDoc,
        [module](py::object text, py::object source) {
            return parse_yaml_text(module.attr("yaml"), text, kit::text_form(source));
        },
        py::arg("text"), py::arg("source"));
}
