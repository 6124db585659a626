// The AutoGen (AG2) project scanner: agents assigned from one of the known agent classes, the
// autogen from-import lines, and the file that builds a group chat.

#include <nanobind/nanobind.h>

#include <array>

#include "kit/bind/module.hpp"
#include "kit/bind/params.hpp"
#include "kit/bind/pyclass.hpp"
#include "kit/bind/text.hpp"
#include "kit/pysource/scanning.hpp"
#include "kit/pysource/syntax.hpp"

namespace nb = nanobind;
namespace syntax = kit::syntax;
using syntax::Kind;
using syntax::Nodes;

namespace {

// Used as the substring the import helpers look for, as the framework passed to the scanning
// helpers, and as the framework value written into each agent record.
constexpr const char* kFramework = "autogen";

const char* const kDoc = "Scans Python source files for AutoGen agent definitions.";

// is_agent_class compares a called name against each of these eight names, and agent_class_names
// exposes the same list to Python as a set.
constexpr std::array<const char*, 8> kAgentClasses = {
    "AssistantAgent",    "UserProxyAgent",         "ConversableAgent",       "CompressibleAgent",
    "GPTAssistantAgent", "RetrieveAssistantAgent", "RetrieveUserProxyAgent", "TeachableAgent",
};

// A role is the start of the system message.
constexpr Py_ssize_t kRoleLength = 200;

// Stops at the first equal entry. A name that equals none of the eight, including an empty one,
// gives false.
bool is_agent_class(nb::handle name) {
    for (const char* agent_class : kAgentClasses) {
        if (syntax::equals(name, agent_class)) return true;
    }
    return false;
}

// scan uses this as its gate. A file that fails it adds no imports, agents or entry file.
bool has_autogen_import(const Nodes& nodes) {
    return kit::scanning::imports_module_containing(nodes, kFramework);
}

// scan appends the returned lines to raw_imports, in the order of the breadth-first node list.
nb::list collect_autogen_imports(const Nodes& nodes) {
    return kit::scanning::from_import_lines_containing(nodes, kFramework);
}

// scan uses this test only to pick the entry file, so a GroupChat call in a file without an
// autogen import is never seen.
bool has_groupchat(const Nodes& nodes) {
    return syntax::has_call_of(nodes, "GroupChat");
}

// Keywords whose value is a text literal, by name.
nb::dict extract_kwargs(nb::handle call) {
    const auto& f = syntax::fields();
    nb::dict mapping;
    // A keyword whose arg is None is a `**mapping` splat in the ast and is skipped. Values that
    // constant_text cannot read as text are left out, so the mapping holds only literal strings.
    for (nb::handle keyword : syntax::get(call, f.keywords)) {
        nb::object arg = syntax::get(keyword, f.arg);
        if (arg.is_none()) continue;
        nb::object text = syntax::constant_text(syntax::get(keyword, f.value));
        if (text) mapping[arg] = text;
    }
    return mapping;
}

nb::str first_codepoints(nb::handle text, Py_ssize_t count) {
    // PyUnicode_Substring stops at the end of the text when count is past it. A 50-codepoint
    // message comes back whole, and a 500-codepoint one is cut to 200. The new reference is
    // stolen, and a null result becomes a raised Python error.
    PyObject* start = PyUnicode_Substring(text.ptr(), 0, count);
    if (start == nullptr) throw nb::python_error();
    return nb::steal<nb::str>(start);
}

nb::object agent_record(nb::handle call, nb::handle class_name, nb::handle variable,
                        nb::handle source_file) {
    nb::dict kwargs = extract_kwargs(call);
    // The `name` keyword wins. Otherwise the assigned variable names the agent, so `coder =
    // AssistantAgent(llm_config=cfg)` is named "coder".
    nb::object name =
        kwargs.contains("name") ? nb::object(kwargs["name"]) : nb::borrow<nb::object>(variable);
    // With no literal system_message the default "" makes has_message false and the role an empty
    // string. Both values are str, so the length read below is valid.
    nb::object system_message = kwargs.attr("get")("system_message", "");
    const bool has_message = PyUnicode_GET_LENGTH(system_message.ptr()) > 0;
    nb::dict extra;
    if (has_message) extra["system_message"] = system_message;
    // extra only gets keys with content: the message when it is non-empty, and the class when its
    // name is truthy.
    if (kit::as_truth(class_name)) extra["class"] = class_name;
    nb::dict keywords;
    keywords["name"] = name;
    keywords["role"] = first_codepoints(system_message, kRoleLength);
    keywords["framework"] = kFramework;
    keywords["source_file"] = source_file;
    keywords["variable_name"] = variable;
    keywords["extra"] = extra;
    return kit::scanning::agent_info(keywords);
}

// Agents assigned to one plain name from a call of a known agent class, at any depth.
nb::list extract_agents(const Nodes& nodes, nb::handle source_file) {
    const auto& f = syntax::fields();
    nb::list agents;
    // nodes is the breadth-first list of the whole tree, so assignments inside functions, classes
    // or blocks count too.
    for (const nb::object& node : nodes) {
        if (!syntax::is(node, Kind::Assign)) continue;
        nb::object targets = syntax::get(node, f.targets);
        // Chained `a = b = X()` has two targets and is skipped, as are tuple, attribute and
        // subscript targets below.
        if (nb::len(targets) != 1) continue;
        nb::object target = targets[nb::int_(0)];
        if (!syntax::is(target, Kind::Name)) continue;
        nb::object value = syntax::get(node, f.value);
        if (!syntax::is(value, Kind::Call)) continue;
        // The called name decides the class, so both `AssistantAgent(...)` and
        // `autogen.AssistantAgent(...)` match whenever call_name yields the final name.
        nb::object class_name = syntax::call_name(value);
        if (!is_agent_class(class_name)) continue;
        kit::scanning::keep_record(
            agents, agent_record(value, class_name, syntax::get(target, f.id), source_file));
    }
    return agents;
}

bool can_scan(nb::object python_files) {
    // True when any of the files passes has_autogen_import.
    return kit::scanning::any_source(python_files, kFramework, has_autogen_import);
}

nb::object scan(nb::object python_files) {
    kit::scanning::Findings found;
    kit::scanning::for_each_source(
        python_files, kFramework, [&](const kit::scanning::Source& source) {
            // Each file's tree is flattened once, and every test below reads the same node list.
            const Nodes nodes = syntax::breadth_first(source.tree);
            // The callback returns false for every file, whether or not it matched.
            if (!has_autogen_import(nodes)) return false;
            found.extend(found.raw_imports, collect_autogen_imports(nodes));
            found.extend(found.agents, extract_agents(nodes, source.path_text));
            // Only the first file in iteration order that has both an autogen import and a
            // GroupChat call becomes the entry file.
            if (!found.has_entry_file() && has_groupchat(nodes)) {
                found.offer_entry_file(source.path_text);
            }
            return false;
        });
    // with_edges is false, so no agent-to-agent edges are built.
    return found.result(kFramework, /*with_edges=*/false);
}

// The set holds the same eight names as kAgentClasses. Order is lost, but no name is lost.
nb::set agent_class_names() {
    nb::set names;
    for (const char* agent_class : kAgentClasses) names.add(agent_class);
    return names;
}

// kit::scanning::def_tree_file_function, taking None for `source_file` so that its TypeError
// names it; until the kit's does.
template <typename Result>
void define_tree_file_function(nb::module_& module, const char* name,
                               Result (*fn)(const Nodes&, nb::handle)) {
    kit::define_documented(
        module, name, "(tree, source_file)",
        "Read from the nodes of a parsed module (an ast tree) of the file named source_file.",
        [fn](nb::object tree, nb::object source_file) {
            // Both parameters accept None at the binding, so this check is what rejects a non-str
            // source_file, naming it, before the tree is read.
            kit::require_exact_text(source_file, "source_file");
            return fn(syntax::breadth_first(tree), source_file);
        },
        nb::arg("tree").none(), nb::arg("source_file").none());
}

void define_private_functions(nb::module_& module) {
    // Alongside the private test functions, the agent class names are exposed as a module
    // attribute.
    module.attr("_AUTOGEN_AGENT_CLASSES") = agent_class_names();
    kit::scanning::def_tree_function(module, "_has_autogen_import", &has_autogen_import);
    kit::scanning::def_tree_function(module, "_collect_autogen_imports", &collect_autogen_imports);
    kit::scanning::def_tree_function(module, "_has_groupchat", &has_groupchat);
    define_tree_file_function(module, "_extract_agents", &extract_agents);
    kit::define_documented(module, "_extract_kwargs", "(call)",
                           "The keywords of a call node whose value is a text literal, by name.",
                           &extract_kwargs, nb::arg("call").none());
    kit::define_documented(module, "_get_call_name", "(node)", "The name a call node calls.",
                           &syntax::call_name, nb::arg("node").none());
}

// The kit's scanner methods refuse None before the file-list check can name it in its
// TypeError; they are set again here taking None, until the kit's do.
void define_scanner(nb::module_& module, const char* class_name) {
    // scanner_class builds the class with can_scan and scan. The two methods are then defined
    // again so that None reaches the wrapped functions.
    nb::object scanner =
        kit::scanning::scanner_class(module, class_name, kFramework, kDoc, &can_scan, &scan);
    kit::define_documented_method(
        scanner, "can_scan", "(self, python_files)",
        "Whether any of the files uses this framework.",
        [](nb::handle, nb::object files) { return can_scan(std::move(files)); },
        nb::arg("self").none(), nb::arg("python_files").none());
    kit::define_documented_method(
        scanner, "scan", "(self, python_files)", "The agents and edges found in the files.",
        [](nb::handle, nb::object files) { return scan(std::move(files)); }, nb::arg("self").none(),
        nb::arg("python_files").none());
}

}  // namespace

KORVALE_MODULE(autogen, module) {
    module.doc() = "The project scanner for AutoGen projects.";
    // ast and pathlib's Path are imported into the module namespace along with the base scanner
    // names before the class is built.
    kit::import_module(module, "ast");
    kit::import_names(module, "pathlib", {"Path"});
    kit::import_names(module, "korvale.scanner.base",
                      {"AgentInfo", "FrameworkScanner", "ScanResult"});
    define_scanner(module, "AutoGenScanner");
    define_private_functions(module);
}
