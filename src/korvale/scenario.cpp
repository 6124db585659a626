// The scenario file's schema (five pydantic records), its one cross-field check, and the loader.

#include <nanobind/nanobind.h>

#include <map>
#include <set>
#include <unordered_set>
#include <string>
#include <utility>
#include <vector>

#include "kit/bind/errors.hpp"
#include "kit/bind/format.hpp"
#include "kit/bind/module.hpp"
#include "kit/bind/params.hpp"
#include "kit/bind/pyclass.hpp"
#include "kit/bind/text.hpp"

namespace nb = nanobind;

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

const char* const kParseNotingDoc =
    R"(parse_yaml(text, source), and the keys given twice in one mapping, which YAML loaders keep
only the last of: a list of (path, key), path the keys and list positions leading to that
mapping.
)";

// Resolved once in module init and passed to every record builder, so each field type is built
// from the same pydantic and builtins objects.
struct Names {
    nb::object base_model, field, model_validator, optional, builtins;
};

// Builds Optional[builtins.type]; optional_of(names, "str") gives Optional[str].
nb::object optional_of(const Names& names, const char* type) {
    return names.optional[names.builtins.attr(type)];
}

// Builds list[record], so pydantic validates each element as that record.
nb::object list_of(const Names& names, nb::handle record) {
    return names.builtins.attr("list")[record];
}

// Field(default_factory=dict or list): each instance gets its own empty container instead of one
// default shared by all.
nb::object fresh(const Names& names, const char* factory) {
    return names.field(nb::arg("default_factory") = names.builtins.attr(factory));
}

// Every record subclasses pydantic's BaseModel directly; nothing is inherited between them.
kit::ClassBuilder record(nb::module_& module, const Names& names, const char* name,
                         const char* doc) {
    return kit::ClassBuilder(module, name, nb::make_tuple(names.base_model), doc);
}

nb::object agent_config(nb::module_& module, const Names& names) {
    auto builder =
        record(module, names, "AgentConfig", "Configuration for one agent in a scenario.");
    // A field given an annotation but no attr default is required; here only name is, while role
    // defaults to None and config to a fresh dict.
    builder.annotate("name", names.builtins.attr("str"))
        .annotate("role", optional_of(names, "str"))
        .attr("role", nb::none())
        .annotate("config", names.builtins.attr("dict"))
        .attr("config", fresh(names, "dict"));
    return builder.build();
}

nb::object fault_config(nb::module_& module, const Names& names) {
    auto builder = record(module, names, "FaultConfig", "A fault injection directive.");
    // at_turn, action and target have no defaults and are required; only params may be left out.
    builder.annotate("at_turn", names.builtins.attr("int"))
        .annotate("action", names.builtins.attr("str"))
        .annotate("target", names.builtins.attr("str"))
        .annotate("params", names.builtins.attr("dict"))
        .attr("params", fresh(names, "dict"));
    return builder.build();
}

nb::object property_config(nb::module_& module, const Names& names) {
    auto builder = record(module, names, "PropertyConfig",
                          "An assertion to check against the simulation trace.");
    builder.annotate("name", names.builtins.attr("str"))
        .annotate("params", names.builtins.attr("dict"))
        .attr("params", fresh(names, "dict"));
    return builder.build();
}

nb::object milestone_config(nb::module_& module, const Names& names) {
    auto builder =
        record(module, names, "MilestoneConfig",
               "A named progress milestone that can be tracked during a simulation run.");
    builder.annotate("name", names.builtins.attr("str"))
        .annotate("marker", names.builtins.attr("str"))
        .annotate("agent", optional_of(names, "str"))
        .attr("agent", nb::none());
    return builder.build();
}

// Raised through a str made with kit::to_str, so text with lone surrogates (a file name that is
// not UTF-8) is quoted as it stands instead of failing to decode.
[[noreturn]] void raise_error(PyObject* type, const std::string& message) {
    // The error is set first and nb::python_error then takes it up, so the C++ throw reaches
    // Python as this type with this text.
    PyErr_SetObject(type, kit::to_str(message).ptr());
    throw nb::python_error();
}

// Every fault must target a declared agent; only the first offender is named.
nb::object validate_agent_references(nb::object scenario) {
    // A std::set keeps the declared names sorted and once each, so the message lists them in
    // order: agents "b", "a" and a fault targeting "c" name the declared agents as a then b.
    std::set<std::string> declared;
    for (nb::handle agent : scenario.attr("agents")) declared.insert(kit::utf8(agent.attr("name")));
    // An empty inject list passes without any check.
    for (nb::handle fault : scenario.attr("inject")) {
        nb::object target = fault.attr("target");
        if (declared.count(kit::utf8(target)) == 0) {
            std::vector<std::string> names(declared.begin(), declared.end());
            throw kit::value_error(
                "Fault target '" + kit::utf8(target) +
                "' is not a declared agent. Declared agents: " + kit::list_notation(names));
        }
    }
    // Returned unchanged, as an after-mode model validator must hand back the instance.
    return scenario;
}

nb::object scenario_config(nb::module_& module, const Names& names, const nb::object& agent,
                           const nb::object& fault, const nb::object& assertion,
                           const nb::object& milestone) {
    auto builder = record(module, names, "ScenarioConfig",
                          "Full configuration for one test scenario, loaded from YAML.");
    builder.annotate("name", names.builtins.attr("str"))
        .annotate("agents", list_of(names, agent))
        .annotate("turns", names.builtins.attr("int"))
        .attr("turns", nb::int_(20))
        .annotate("inject", list_of(names, fault))
        .attr("inject", fresh(names, "list"))
        .annotate("assertions", list_of(names, assertion))
        .attr("assertions", fresh(names, "list"))
        .annotate("runs", names.builtins.attr("int"))
        .attr("runs", nb::int_(5))
        .annotate("setup", names.builtins.attr("dict"))
        .attr("setup", fresh(names, "dict"))
        .annotate("agents_file", optional_of(names, "str"))
        .attr("agents_file", nb::none())
        .annotate("milestones", list_of(names, milestone))
        .attr("milestones", fresh(names, "list"));
    // The C++ check is made a documented function, bound as an instance method and wrapped by
    // model_validator(mode="after"), so pydantic runs it on the built instance only after every
    // field has validated.
    nb::object validator =
        kit::ClassBuilder::documented(module, "_validate_agent_references", "(self, /)", "",
                                      &validate_agent_references, nb::arg("self").none());
    builder.attr("_validate_agent_references",
                 names.model_validator(nb::arg("mode") = "after")(kit::instance_method(validator)));
    return builder.build();
}

// Offers the .yaml and then the .yml siblings in the missing file's folder as a hint; with none
// found the message ends after the path.
[[noreturn]] void raise_not_found(const nb::object& path) {
    nb::object parent = path.attr("parent");
    nb::list candidates;
    for (const char* pattern : {"*.yaml", "*.yml"}) {
        for (nb::handle entry : parent.attr("glob")(pattern)) candidates.append(nb::str(entry));
    }
    std::string hint;
    if (nb::len(candidates) > 0)
        hint = " Did you mean one of: " + kit::list_notation(candidates) + "?";
    raise_error(PyExc_FileNotFoundError,
                "Scenario file not found: " + kit::text_form(path) + "." + hint);
}

// Bounds on what a scenario file may make the loader build: aliases repeat nodes without
// copying them, but whatever later walks the value (validation, error texts, checkers turning
// setup values into text) pays for every repetition.
constexpr long long kMaxAliasNodes = 100000;
// Compared with the number of open collections before a new one is pushed, so 200 levels are read
// and the 201st is refused.
constexpr long kMaxDepth = 200;

// check_bounds compares each event's exact type by identity against these, so every other event
// kind (stream and document markers) is passed over.
struct EventKinds {
    nb::object scalar, alias, sequence_start, mapping_start, sequence_end, mapping_end;
};

EventKinds event_kinds(const nb::object& yaml) {
    return {yaml.attr("ScalarEvent"),        yaml.attr("AliasEvent"),
            yaml.attr("SequenceStartEvent"), yaml.attr("MappingStartEvent"),
            yaml.attr("SequenceEndEvent"),   yaml.attr("MappingEndEvent")};
}

// PyYAML's C safe loader where PyYAML was built with libyaml. It refuses a few texts that the
// pure-Python safe loader reads (a "\ud800" escape), so a text it refuses is read again by the
// pure-Python loader, whose answer stands.
nb::object fast_safe_loader(const nb::object& yaml) {
    if (nb::hasattr(yaml, "CSafeLoader")) return yaml.attr("CSafeLoader");
    return yaml.attr("SafeLoader");
}

// PyYAML marks count lines from 0; the +1 gives the line a reader sees in the file.
long event_line(nb::handle event) {
    return nb::cast<long>(nb::object(event.attr("start_mark").attr("line"))) + 1;
}

// A key given twice in one mapping: where the mapping is (keys and list positions from the top)
// and the key. Keys are told apart by their text, which for the keys a scenario uses is their
// value.
struct RepeatedKey {
    nb::list path;
    std::string key;
};

// One open mapping or sequence while the events are walked, for telling repeated keys.
struct OpenNode {
    nb::object anchor;
    long long start = 0;  // node count at its start
    bool mapping = false;
    // Counts keys and values alike, so in a mapping even positions are keys and odd ones are
    // values.
    long long children = 0;
    nb::object step;  // the current key (mapping) or position (sequence), for paths
    // Keys seen so far in this one mapping; a key repeated in a sibling mapping is not a repeat.
    std::unordered_set<std::string> keys;
};

// The steps of every open node but the innermost, whose key the caller appends: inside agents: [
// {...} ] the path to the inner mapping is ["agents", 0].
nb::list path_to(const std::vector<OpenNode>& open) {
    nb::list path;
    for (std::size_t i = 1; i < open.size(); ++i) path.append(open[i - 1].step);
    return path;
}

// Counts a node beginning inside the innermost open node; a scalar key of a mapping is checked
// against the keys before it there.
void node_begins(std::vector<OpenNode>& open, nb::handle event, bool scalar,
                 std::vector<RepeatedKey>* repeated) {
    // The root node begins with no parent to count it in.
    if (open.empty()) return;
    OpenNode& parent = open.back();
    const long long position = parent.children++;
    if (!parent.mapping) {
        parent.step = nb::int_(position);
        return;
    }
    // Odd positions are values and are never checked as keys.
    if (position % 2 != 0) return;
    if (!scalar) {
        // A key that is a collection or an alias is recorded as "?" in paths and never compared
        // with other keys.
        parent.step = nb::str("?");
        return;
    }
    nb::object value = event.attr("value");
    parent.step = value;
    std::string key = kit::utf8(value);
    if (key == "<<") return;  // a merge key brings in keys, which may be overridden
    // insert reports false for a key already present: a top-level file with name: a and then name:
    // b notes path ["name"] and key "name".
    if (!parent.keys.insert(key).second) {
        nb::list path = path_to(open);
        path.append(value);
        repeated->push_back({path, std::move(key)});
    }
}

// Walks the parser's events (no value is built) and refuses a document nested deeper than
// kMaxDepth or whose aliases would repeat more than kMaxAliasNodes nodes. With `repeated`, keys
// given twice in one mapping are noted there.
void check_bounds(const nb::object& yaml, const nb::object& loader, const nb::object& stream,
                  const std::string& source, std::vector<RepeatedKey>* repeated) {
    const EventKinds kinds = event_kinds(yaml);
    // For each anchor name, the number of nodes its node spans; an alias to it adds that many
    // nodes.
    std::map<std::string, long long> anchored_size;
    std::vector<OpenNode> open;
    // nodes counts every node, those reached through aliases included; repeated_nodes counts only
    // the latter and is the one bounded.
    long long nodes = 0, repeated_nodes = 0;
    for (nb::handle event : yaml.attr("parse")(stream, nb::arg("Loader") = loader)) {
        nb::handle kind(reinterpret_cast<PyObject*>(Py_TYPE(event.ptr())));
        if (kind.is(kinds.alias)) {
            if (repeated != nullptr) node_begins(open, event, false, repeated);
            auto found = anchored_size.find(kit::utf8(event.attr("anchor")));
            // An alias to an anchor not yet recorded counts as a single node.
            const long long size = found == anchored_size.end() ? 1 : found->second;
            // Adding to nodes makes anchors that contain aliases span the expanded count: &x [1,
            // 2] spans 3 nodes, and &y [*x, *x] spans 1 + 3 + 3 = 7, so repeated nesting reaches
            // the bound after a few levels.
            nodes += size;
            repeated_nodes += size;
            if (repeated_nodes > kMaxAliasNodes) {
                raise_error(PyExc_ValueError, source + ": its YAML aliases repeat more than " +
                                                  std::to_string(kMaxAliasNodes) +
                                                  " values (line " +
                                                  std::to_string(event_line(event)) + "); refused");
            }
        } else if (kind.is(kinds.scalar)) {
            if (repeated != nullptr) node_begins(open, event, true, repeated);
            ++nodes;
            nb::object anchor = event.attr("anchor");
            if (!anchor.is_none()) anchored_size[kit::utf8(anchor)] = 1;
        } else if (kind.is(kinds.sequence_start) || kind.is(kinds.mapping_start)) {
            // Depth is checked before pushing, so the refusal names the line of the collection
            // that would go too deep.
            if (static_cast<long>(open.size()) >= kMaxDepth) {
                raise_error(PyExc_ValueError, source + ": nested more than " +
                                                  std::to_string(kMaxDepth) +
                                                  " levels deep (line " +
                                                  std::to_string(event_line(event)) + "); refused");
            }
            if (repeated != nullptr) node_begins(open, event, false, repeated);
            OpenNode node;
            node.anchor = event.attr("anchor");
            // start is taken before the collection's own node is counted, so its recorded size
            // includes itself.
            node.start = nodes;
            node.mapping = kind.is(kinds.mapping_start);
            open.push_back(std::move(node));
            ++nodes;
        } else if (kind.is(kinds.sequence_end) || kind.is(kinds.mapping_end)) {
            OpenNode& node = open.back();
            // The size is recorded only when the collection ends, so aliases after it see the full
            // count.
            if (!node.anchor.is_none()) anchored_size[kit::utf8(node.anchor)] = nodes - node.start;
            open.pop_back();
        }
    }
}

// A text stream over `text` that PyYAML's marks name after `source`.
nb::object named_stream(const nb::object& text, const std::string& source) {
    nb::object stream = nb::module_::import_("io").attr("StringIO")(text);
    stream.attr("name") = kit::to_str(source);
    return stream;
}

nb::object parse_with(const nb::object& yaml, const nb::object& loader, const nb::object& text,
                      const std::string& source, std::vector<RepeatedKey>* repeated) {
    // The event walk uses up its stream, so loading reads a fresh one; since the walk comes first,
    // a refused text never has values built.
    check_bounds(yaml, loader, named_stream(text, source), source, repeated);
    return yaml.attr("load")(named_stream(text, source), nb::arg("Loader") = loader);
}

nb::object parse_yaml_text(const nb::object& yaml, const nb::object& text,
                           const std::string& source,
                           std::vector<RepeatedKey>* repeated = nullptr) {
    nb::object fast = fast_safe_loader(yaml);
    nb::object plain = yaml.attr("SafeLoader");
    // Without the C loader there is one pass with the pure-Python loader and no retry.
    if (fast.is(plain)) return parse_with(yaml, plain, text, source, repeated);
    try {
        return parse_with(yaml, fast, text, source, repeated);
    } catch (nb::python_error& error) {
        // Only a YAMLError from the fast loader leads to a retry; the bounds check's ValueError
        // and other errors propagate at once.
        if (!error.matches(yaml.attr("YAMLError"))) throw;
    }
    // Keys noted during the failed pass are cleared so the retry does not list them twice.
    if (repeated != nullptr) repeated->clear();
    return parse_with(yaml, plain, text, source, repeated);
}

// The parsed value and, as (path, key) pairs, the keys given twice in one mapping.
nb::tuple parse_noting_repeats(const nb::object& yaml, const nb::object& text,
                               const std::string& source) {
    std::vector<RepeatedKey> repeated;
    nb::object value = parse_yaml_text(yaml, text, source, &repeated);
    nb::list found;
    for (const RepeatedKey& entry : repeated) {
        // Each path becomes a tuple and each key a str, giving (path, key) pairs.
        found.append(nb::make_tuple(nb::tuple(entry.path), kit::to_str(entry.key)));
    }
    return nb::make_tuple(value, found);
}

nb::object read_text(const nb::object& path) {
    // The stream is closed on both the success and the failure path; an error while reading is
    // passed on after closing.
    nb::object stream = path.attr("open")();
    nb::object text;
    try {
        text = stream.attr("read")();
    } catch (...) {
        stream.attr("close")();
        throw;
    }
    stream.attr("close")();
    return text;
}

nb::object read_document(nb::object path, const nb::module_& module) {
    // A missing file is refused before reading, with the sibling-file hint from raise_not_found.
    if (!kit::as_truth(path.attr("exists")())) raise_not_found(path);
    nb::object raw = parse_yaml_text(module.attr("yaml"), read_text(path), kit::text_form(path));
    // Only a mapping at the top passes; a list, a scalar, or the None that an empty document loads
    // as is refused here before validation.
    if (!PyDict_Check(raw.ptr())) {
        raise_error(PyExc_ValueError, "Scenario file must be a YAML mapping, got " +
                                          kit::type_name(raw) + ": " + kit::text_form(path));
    }
    return raw;
}

nb::object load_scenario(nb::object path, const nb::module_& module) {
    nb::object raw = read_document(std::move(path), module);
    // Pydantic checks field types and defaults, then the after-mode agent-reference check runs.
    return module.attr("ScenarioConfig").attr("model_validate")(raw);
}

}  // namespace

KORVALE_MODULE(scenario, module) {
    module.doc() = "Scenario model: the records of a scenario file and its loader.";
    nb::module_ pydantic = nb::module_::import_("pydantic");
    // The module names set here are read back at call time: load_scenario and the parse functions
    // fetch module.attr("yaml").
    module.attr("Path") = nb::module_::import_("pathlib").attr("Path");
    module.attr("yaml") = nb::module_::import_("yaml");
    module.attr("BaseModel") = pydantic.attr("BaseModel");
    module.attr("Field") = pydantic.attr("Field");
    module.attr("model_validator") = pydantic.attr("model_validator");

    Names names{pydantic.attr("BaseModel"), pydantic.attr("Field"),
                pydantic.attr("model_validator"), nb::module_::import_("typing").attr("Optional"),
                nb::module_::import_("builtins")};
    // The four nested records are built first because ScenarioConfig's list annotations name them.
    nb::object agent = agent_config(module, names);
    nb::object fault = fault_config(module, names);
    nb::object assertion = property_config(module, names);
    nb::object milestone = milestone_config(module, names);
    scenario_config(module, names, agent, fault, assertion, milestone);

    kit::define_documented(
        module, "load_scenario", "(path)", kLoadScenarioDoc,
        [module](nb::object path) { return load_scenario(std::move(path), module); },
        nb::arg("path").none());
    kit::define_documented(
        module, "read_scenario_document", "(path)", kReadDocumentDoc,
        [module](nb::object path) { return read_document(std::move(path), module); },
        nb::arg("path").none());
    kit::define_documented(
        module, "parse_yaml", "(text, source)", kParseYamlDoc,
        [module](nb::object text, nb::object source) {
            // source is turned into text with text_form, so any object may name the YAML being
            // parsed.
            return parse_yaml_text(module.attr("yaml"), text, kit::text_form(source));
        },
        nb::arg("text").none(), nb::arg("source").none());
    kit::define_documented(
        module, "parse_yaml_noting_repeats", "(text, source)", kParseNotingDoc,
        [module](nb::object text, nb::object source) {
            return parse_noting_repeats(module.attr("yaml"), text, kit::text_form(source));
        },
        nb::arg("text").none(), nb::arg("source").none());
}
