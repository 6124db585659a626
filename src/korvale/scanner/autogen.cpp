// The AutoGen (AG2) project scanner: agents assigned from one of the known agent classes, the
// autogen from-import lines, and the file that builds a group chat.

#include <pybind11/pybind11.h>

#include <array>

#include "kit/params.hpp"
#include "kit/pyclass.hpp"
#include "kit/scanning.hpp"
#include "kit/syntax.hpp"
#include "kit/text.hpp"

namespace py = pybind11;
namespace syntax = kit::syntax;
using syntax::Kind;
using syntax::Nodes;

namespace {

constexpr const char* kFramework = "autogen";

const char* const kDoc = "Scans Python source files for AutoGen agent definitions.";

constexpr std::array<const char*, 8> kAgentClasses = {
    "AssistantAgent",    "UserProxyAgent",         "ConversableAgent",       "CompressibleAgent",
    "GPTAssistantAgent", "RetrieveAssistantAgent", "RetrieveUserProxyAgent", "TeachableAgent",
};

// A role is the start of the system message.
constexpr Py_ssize_t kRoleLength = 200;

bool is_agent_class(py::handle name) {
    for (const char* agent_class : kAgentClasses) {
        if (syntax::equals(name, agent_class)) return true;
    }
    return false;
}

bool has_autogen_import(const Nodes& nodes) {
    return kit::scanning::imports_module_containing(nodes, kFramework);
}

py::list collect_autogen_imports(const Nodes& nodes) {
    return kit::scanning::from_import_lines_containing(nodes, kFramework);
}

bool has_groupchat(const Nodes& nodes) {
    return syntax::has_call_of(nodes, "GroupChat");
}

// Keywords whose value is a text literal, by name.
py::dict extract_kwargs(py::handle call) {
    const auto& f = syntax::fields();
    py::dict mapping;
    for (py::handle keyword : syntax::get(call, f.keywords)) {
        py::object arg = syntax::get(keyword, f.arg);
        if (arg.is_none()) continue;
        py::object text = syntax::constant_text(syntax::get(keyword, f.value));
        if (text) mapping[arg] = text;
    }
    return mapping;
}

py::str first_codepoints(py::handle text, Py_ssize_t count) {
    PyObject* start = PyUnicode_Substring(text.ptr(), 0, count);
    if (start == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(start);
}

py::object agent_record(py::handle call, py::handle class_name, py::handle variable,
                        py::handle source_file) {
    py::dict kwargs = extract_kwargs(call);
    py::object name = kwargs.contains("name") ? py::object(kwargs["name"])
                                              : py::reinterpret_borrow<py::object>(variable);
    py::object system_message = kwargs.attr("get")("system_message", "");
    const bool has_message = PyUnicode_GET_LENGTH(system_message.ptr()) > 0;
    py::dict extra;
    if (has_message) extra["system_message"] = system_message;
    if (kit::as_truth(class_name)) extra["class"] = class_name;
    py::dict keywords;
    keywords["name"] = name;
    keywords["role"] = first_codepoints(system_message, kRoleLength);
    keywords["framework"] = kFramework;
    keywords["source_file"] = source_file;
    keywords["variable_name"] = variable;
    keywords["extra"] = extra;
    return kit::scanning::agent_info(keywords);
}

// Agents assigned to one plain name from a call of a known agent class, at any depth.
py::list extract_agents(const Nodes& nodes, py::handle source_file) {
    const auto& f = syntax::fields();
    py::list agents;
    for (const py::object& node : nodes) {
        if (!syntax::is(node, Kind::Assign)) continue;
        py::object targets = syntax::get(node, f.targets);
        if (py::len(targets) != 1) continue;
        py::object target = targets[py::int_(0)];
        if (!syntax::is(target, Kind::Name)) continue;
        py::object value = syntax::get(node, f.value);
        if (!syntax::is(value, Kind::Call)) continue;
        py::object class_name = syntax::call_name(value);
        if (!is_agent_class(class_name)) continue;
        kit::scanning::keep_record(
            agents, agent_record(value, class_name, syntax::get(target, f.id), source_file));
    }
    return agents;
}

bool can_scan(py::object python_files) {
    return kit::scanning::any_source(python_files, kFramework, has_autogen_import);
}

py::object scan(py::object python_files) {
    kit::scanning::Findings found;
    kit::scanning::for_each_source(
        python_files, kFramework, [&](const kit::scanning::Source& source) {
            const Nodes nodes = syntax::breadth_first(source.tree);
            if (!has_autogen_import(nodes)) return false;
            found.extend(found.raw_imports, collect_autogen_imports(nodes));
            found.extend(found.agents, extract_agents(nodes, source.path_text));
            if (!found.has_entry_file() && has_groupchat(nodes)) {
                found.offer_entry_file(source.path_text);
            }
            return false;
        });
    return found.result(kFramework, /*with_edges=*/false);
}

py::set agent_class_names() {
    py::set names;
    for (const char* agent_class : kAgentClasses) names.add(agent_class);
    return names;
}

void define_private_functions(py::module_& module) {
    module.attr("_AUTOGEN_AGENT_CLASSES") = agent_class_names();
    kit::scanning::def_tree_function(module, "_has_autogen_import", &has_autogen_import);
    kit::scanning::def_tree_function(module, "_collect_autogen_imports", &collect_autogen_imports);
    kit::scanning::def_tree_function(module, "_has_groupchat", &has_groupchat);
    kit::scanning::def_tree_file_function(module, "_extract_agents", &extract_agents);
    kit::define_documented(module, "_extract_kwargs", "(call)",
                           "The keywords of a call node whose value is a text literal, by name.",
                           &extract_kwargs, py::arg("call"));
    kit::define_documented(module, "_get_call_name", "(node)", "The name a call node calls.",
                           &syntax::call_name, py::arg("node"));
}

}  // namespace

PYBIND11_MODULE(autogen, module) {
    module.doc() = "The project scanner for AutoGen projects.";
    kit::import_module(module, "ast");
    kit::import_names(module, "pathlib", {"Path"});
    kit::import_names(module, "korvale.scanner.base",
                      {"AgentInfo", "FrameworkScanner", "ScanResult"});
    kit::scanning::scanner_class(module, "AutoGenScanner", kFramework, kDoc, &can_scan, &scan);
    define_private_functions(module);
}
