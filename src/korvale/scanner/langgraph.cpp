// The LangGraph project scanner: the nodes added to state graphs (reported as agents), the plain
// edges between them, the langgraph from-import lines, and the file that creates a graph.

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

constexpr const char* kFramework = "langgraph";

const char* const kDoc = "Scans Python source files for LangGraph graph definitions.";

// Edge ends that stand for the graph's start and end, never for an agent.
constexpr std::array<const char*, 4> kSentinels = {"START", "END", "__start__", "__end__"};

bool is_sentinel(py::handle end) {
    for (const char* sentinel : kSentinels) {
        if (syntax::equals(end, sentinel)) return true;
    }
    return false;
}

bool has_langgraph_import(const Nodes& nodes) {
    return kit::scanning::imports_module_containing(nodes, kFramework);
}

py::list collect_langgraph_imports(const Nodes& nodes) {
    return kit::scanning::from_import_lines_containing(nodes, kFramework);
}

// Plain names bound to a new StateGraph by a single-target assignment.
py::set find_graph_variables(const Nodes& nodes) {
    const auto& f = syntax::fields();
    py::set graph_vars;
    for (const py::object& node : nodes) {
        if (!syntax::is(node, Kind::Assign)) continue;
        py::object targets = syntax::get(node, f.targets);
        if (py::len(targets) != 1) continue;
        py::object target = targets[py::int_(0)];
        if (!syntax::is(target, Kind::Name)) continue;
        py::object value = syntax::get(node, f.value);
        if (!syntax::is(value, Kind::Call)) continue;
        if (syntax::equals(syntax::call_name(value), "StateGraph")) {
            syntax::add_name(graph_vars, syntax::get(target, f.id));
        }
    }
    return graph_vars;
}

// The name a text literal or a plain name spells, else "".
py::object str_from_node(py::handle node) {
    py::object text = syntax::constant_text(node);
    if (text) return text;
    if (syntax::is(node, Kind::Name)) return syntax::get(node, syntax::fields().id);
    return py::str("");
}

// The positional arguments of a call on a graph `{receiver}.{method}(...)`, or a null object.
// A receiver that is a plain name must be a graph variable; any other receiver passes.
py::object graph_call_args(py::handle node, const char* method, py::handle graph_vars) {
    const auto& f = syntax::fields();
    if (!syntax::is(node, Kind::Call)) return py::object();
    py::object callee = syntax::get(node, f.func);
    if (!syntax::is(callee, Kind::Attribute)) return py::object();
    if (!syntax::equals(syntax::get(callee, f.attr), method)) return py::object();
    py::object receiver = syntax::get(callee, f.value);
    if (syntax::is(receiver, Kind::Name) && !kit::holds(graph_vars, syntax::get(receiver, f.id))) {
        return py::object();
    }
    return syntax::get(node, f.args);
}

// The node name a first argument gives: a text literal or a plain name; null for anything else.
py::object node_name(py::handle argument) {
    py::object text = syntax::constant_text(argument);
    if (text) return text;
    if (syntax::is(argument, Kind::Name)) return syntax::get(argument, syntax::fields().id);
    return py::object();
}

py::object handler_name(py::handle args, py::handle node_name) {
    if (py::len(args) >= 2) {
        py::object handler = args[py::int_(1)];
        if (syntax::is(handler, Kind::Name)) {
            py::object id = syntax::get(handler, syntax::fields().id);
            if (py::bool_(id)) return id;
        }
    }
    return py::reinterpret_borrow<py::object>(node_name);
}

py::object node_agent(py::handle name, py::handle variable_name, py::handle source_file) {
    py::dict keywords;
    keywords["name"] = name;
    keywords["role"] = "";
    keywords["framework"] = kFramework;
    keywords["source_file"] = source_file;
    keywords["variable_name"] = variable_name;
    return kit::scanning::agent_info(keywords);
}

// One agent per node name added in the file; the first occurrence in walk order wins.
py::list extract_nodes(const Nodes& nodes, py::handle graph_vars, py::handle source_file) {
    py::list agents;
    py::set seen_names;
    for (const py::object& node : nodes) {
        py::object args = graph_call_args(node, "add_node", graph_vars);
        if (!args || py::len(args) < 1) continue;
        py::object name = node_name(args[py::int_(0)]);
        if (!name || kit::holds(seen_names, name)) continue;
        syntax::add_name(seen_names, name);
        kit::scanning::keep_record(agents, node_agent(name, handler_name(args, name), source_file));
    }
    return agents;
}

py::list extract_edges(const Nodes& nodes, py::handle graph_vars) {
    py::list edges;
    for (const py::object& node : nodes) {
        py::object args = graph_call_args(node, "add_edge", graph_vars);
        if (!args || py::len(args) < 2) continue;
        py::object source = str_from_node(args[py::int_(0)]);
        py::object target = str_from_node(args[py::int_(1)]);
        if (!py::bool_(source) || !py::bool_(target)) continue;
        if (is_sentinel(source) || is_sentinel(target)) continue;
        kit::scanning::keep_record(edges, kit::scanning::edge_info(source, target));
    }
    return edges;
}

bool can_scan(py::object python_files) {
    return kit::scanning::any_source(python_files, kFramework, has_langgraph_import);
}

py::object scan(py::object python_files) {
    kit::scanning::Findings found;
    kit::scanning::for_each_source(
        python_files, kFramework, [&](const kit::scanning::Source& source) {
            const Nodes nodes = syntax::breadth_first(source.tree);
            if (!has_langgraph_import(nodes)) return false;
            found.extend(found.raw_imports, collect_langgraph_imports(nodes));
            py::set graph_vars = find_graph_variables(nodes);
            if (py::len(graph_vars) > 0) found.offer_entry_file(source.path_text);
            found.extend(found.agents, extract_nodes(nodes, graph_vars, source.path_text));
            found.extend(found.edges, extract_edges(nodes, graph_vars));
            return false;
        });
    return found.result(kFramework, /*with_edges=*/true);
}

void define_private_functions(py::module_& module) {
    kit::scanning::def_tree_function(module, "_has_langgraph_import", &has_langgraph_import);
    kit::scanning::def_tree_function(module, "_collect_langgraph_imports",
                                     &collect_langgraph_imports);
    kit::scanning::def_tree_function(module, "_find_graph_variables", &find_graph_variables);
    kit::define_documented(
        module, "_extract_nodes", "(tree, graph_vars, source_file)",
        "The nodes added to the graph variables, as AgentInfo.",
        [](py::object tree, py::object graph_vars, py::object source_file) {
            kit::require_exact_text(source_file, "source_file");
            return extract_nodes(syntax::breadth_first(tree), graph_vars, source_file);
        },
        py::arg("tree"), py::arg("graph_vars"), py::arg("source_file"));
    kit::define_documented(
        module, "_extract_edges", "(tree, graph_vars)",
        "The edges added to the graph variables, as EdgeInfo.",
        [](py::object tree, py::object graph_vars) {
            return extract_edges(syntax::breadth_first(tree), graph_vars);
        },
        py::arg("tree"), py::arg("graph_vars"));
    kit::define_documented(module, "_str_from_node", "(node)",
                           "The name a text literal or a plain name spells, else \"\".",
                           &str_from_node, py::arg("node"));
    kit::define_documented(module, "_get_call_name", "(node)", "The name a call node calls.",
                           &syntax::call_name, py::arg("node"));
}

}  // namespace

PYBIND11_MODULE(langgraph, module) {
    module.doc() = "The project scanner for LangGraph projects.";
    kit::import_module(module, "ast");
    kit::import_names(module, "pathlib", {"Path"});
    kit::import_names(module, "korvale.scanner.base",
                      {"AgentInfo", "EdgeInfo", "ScanResult", "FrameworkScanner"});
    kit::scanning::scanner_class(module, "LangGraphScanner", kFramework, kDoc, &can_scan, &scan);
    define_private_functions(module);
}
