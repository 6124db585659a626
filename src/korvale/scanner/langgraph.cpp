// The LangGraph project scanner: the nodes added to state graphs (reported as agents), the plain
// edges between them, the langgraph from-import lines, and the file that creates a graph.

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

// Used in three roles: the substring an import must contain to count, the framework field of every
// agent, and the key passed to the kit's file walk and to the result.
constexpr const char* kFramework = "langgraph";

const char* const kDoc = "Scans Python source files for LangGraph graph definitions.";

// Edge ends that stand for the graph's start and end, never for an agent.
constexpr std::array<const char*, 4> kSentinels = {"START", "END", "__start__", "__end__"};

// Exact match against each entry of kSentinels; extract_edges drops any edge with such an end, so
// graph.add_edge(START, "planner") records nothing.
bool is_sentinel(nb::handle end) {
    for (const char* sentinel : kSentinels) {
        if (syntax::equals(end, sentinel)) return true;
    }
    return false;
}

// The gate used by both can_scan and scan; in scan a file that fails it adds no imports, agents,
// edges or entry file.
bool has_langgraph_import(const Nodes& nodes) {
    return kit::scanning::imports_module_containing(nodes, kFramework);
}

// Only from-import lines that mention the framework text are kept, and they are handed to
// found.raw_imports as they come.
nb::list collect_langgraph_imports(const Nodes& nodes) {
    return kit::scanning::from_import_lines_containing(nodes, kFramework);
}

// Plain names bound to a new StateGraph by a single-target assignment.
nb::set find_graph_variables(const Nodes& nodes) {
    // Walks every node in the given order, not only top-level statements, so an assignment inside
    // a function also counts.
    const auto& f = syntax::fields();
    nb::set graph_vars;
    for (const nb::object& node : nodes) {
        if (!syntax::is(node, Kind::Assign)) continue;
        nb::object targets = syntax::get(node, f.targets);
        // A chained assignment such as a = b = StateGraph(S) has two targets and is skipped; a, b
        // = ... has one Tuple target and is dropped by the Name check below.
        if (nb::len(targets) != 1) continue;
        nb::object target = targets[nb::int_(0)];
        if (!syntax::is(target, Kind::Name)) continue;
        nb::object value = syntax::get(node, f.value);
        if (!syntax::is(value, Kind::Call)) continue;
        // Only the name call_name reports for the callee is compared, so any callee it reports as
        // StateGraph makes the target a graph variable.
        if (syntax::equals(syntax::call_name(value), "StateGraph")) {
            syntax::add_name(graph_vars, syntax::get(target, f.id));
        }
    }
    return graph_vars;
}

// The name a text literal or a plain name spells, else "".
nb::object str_from_node(nb::handle node) {
    // constant_text yields a null object for anything but a text literal, so the Name fallback
    // runs only then.
    nb::object text = syntax::constant_text(node);
    if (text) return text;
    if (syntax::is(node, Kind::Name)) return syntax::get(node, syntax::fields().id);
    // The empty text, not null, is the "no name" answer here; extract_edges skips it through
    // as_truth, while node_name gives null for the same case.
    return nb::str("");
}

// The positional arguments of a call on a graph `{receiver}.{method}(...)`, or a null object.
// A receiver that is a plain name must be a graph variable; any other receiver passes.
nb::object graph_call_args(nb::handle node, const char* method, nb::handle graph_vars) {
    const auto& f = syntax::fields();
    // Each mismatch returns a null object, which callers test with !args before looking at the
    // arguments.
    if (!syntax::is(node, Kind::Call)) return nb::object();
    nb::object callee = syntax::get(node, f.func);
    if (!syntax::is(callee, Kind::Attribute)) return nb::object();
    if (!syntax::equals(syntax::get(callee, f.attr), method)) return nb::object();
    nb::object receiver = syntax::get(callee, f.value);
    // A receiver that is not a plain name, such as self.graph in self.graph.add_node("a", f), is
    // never checked, so graphs held on attributes count even when graph_vars is empty.
    if (syntax::is(receiver, Kind::Name) && !kit::holds(graph_vars, syntax::get(receiver, f.id))) {
        return nb::object();
    }
    // Only positional arguments come back; add_node(node="a", action=f) gives an empty list, which
    // the callers' length checks skip.
    return syntax::get(node, f.args);
}

// The node name a first argument gives: a text literal or a plain name; null for anything else.
nb::object node_name(nb::handle argument) {
    // Same reading as str_from_node, but the null answer lets extract_nodes tell "no name" apart
    // from a name.
    nb::object text = syntax::constant_text(argument);
    if (text) return text;
    if (syntax::is(argument, Kind::Name)) return syntax::get(argument, syntax::fields().id);
    return nb::object();
}

// The agent's variable name: the second positional argument when it is a plain, non-empty name,
// else the node name. For add_node("plan", planner) it is "planner"; for add_node("plan", lambda
// s: s) or add_node(planner) it is the node name.
nb::object handler_name(nb::handle args, nb::handle node_name) {
    if (nb::len(args) >= 2) {
        nb::object handler = args[nb::int_(1)];
        if (syntax::is(handler, Kind::Name)) {
            nb::object id = syntax::get(handler, syntax::fields().id);
            if (kit::as_truth(id)) return id;
        }
    }
    return nb::borrow<nb::object>(node_name);
}

// Role is always the empty text; the record is built by the kit from these keyword fields.
nb::object node_agent(nb::handle name, nb::handle variable_name, nb::handle source_file) {
    nb::dict keywords;
    keywords["name"] = name;
    keywords["role"] = "";
    keywords["framework"] = kFramework;
    keywords["source_file"] = source_file;
    keywords["variable_name"] = variable_name;
    return kit::scanning::agent_info(keywords);
}

// One agent per node name added in the file; the first occurrence in walk order wins.
nb::list extract_nodes(const Nodes& nodes, nb::handle graph_vars, nb::handle source_file) {
    // seen_names lives for one call, so one file gives at most one agent per node name, while the
    // same name in two files gives two agents.
    nb::list agents;
    nb::set seen_names;
    for (const nb::object& node : nodes) {
        nb::object args = graph_call_args(node, "add_node", graph_vars);
        // A null args means the call is not an add_node on a graph; a call with no positional
        // argument is skipped as well.
        if (!args || nb::len(args) < 1) continue;
        nb::object name = node_name(args[nb::int_(0)]);
        // First occurrence wins in the walk order the caller gives; scan walks breadth-first, so a
        // shallower add_node is kept over a deeper one whatever their source lines.
        if (!name || kit::holds(seen_names, name)) continue;
        syntax::add_name(seen_names, name);
        kit::scanning::keep_record(agents, node_agent(name, handler_name(args, name), source_file));
    }
    return agents;
}

// Unlike extract_nodes there is no de-duplication here: each matching add_edge call hands its
// record to keep_record.
nb::list extract_edges(const Nodes& nodes, nb::handle graph_vars) {
    nb::list edges;
    for (const nb::object& node : nodes) {
        nb::object args = graph_call_args(node, "add_edge", graph_vars);
        if (!args || nb::len(args) < 2) continue;
        nb::object source = str_from_node(args[nb::int_(0)]);
        nb::object target = str_from_node(args[nb::int_(1)]);
        // An end that is neither a text literal nor a plain name (an attribute, a call) reads as
        // empty text and drops the edge.
        if (!kit::as_truth(source) || !kit::as_truth(target)) continue;
        if (is_sentinel(source) || is_sentinel(target)) continue;
        kit::scanning::keep_record(edges, kit::scanning::edge_info(source, target));
    }
    return edges;
}

// True as soon as the kit finds one source that has_langgraph_import accepts.
bool can_scan(nb::object python_files) {
    return kit::scanning::any_source(python_files, kFramework, has_langgraph_import);
}

nb::object scan(nb::object python_files) {
    kit::scanning::Findings found;
    kit::scanning::for_each_source(
        python_files, kFramework, [&](const kit::scanning::Source& source) {
            // The breadth-first list is built once per file and shared by every extractor below,
            // so they all see the same walk order.
            const Nodes nodes = syntax::breadth_first(source.tree);
            if (!has_langgraph_import(nodes)) return false;
            found.extend(found.raw_imports, collect_langgraph_imports(nodes));
            nb::set graph_vars = find_graph_variables(nodes);
            // Each file that binds a StateGraph to a plain name is offered as the entry file;
            // Findings decides among the offers.
            if (nb::len(graph_vars) > 0) found.offer_entry_file(source.path_text);
            // graph_vars may be empty here; add_node calls on attribute receivers still yield
            // agents.
            found.extend(found.agents, extract_nodes(nodes, graph_vars, source.path_text));
            found.extend(found.edges, extract_edges(nodes, graph_vars));
            return false;
        });
    return found.result(kFramework, /*with_edges=*/true);
}

void define_private_functions(nb::module_& module) {
    kit::scanning::def_tree_function(module, "_has_langgraph_import", &has_langgraph_import);
    kit::scanning::def_tree_function(module, "_collect_langgraph_imports",
                                     &collect_langgraph_imports);
    kit::scanning::def_tree_function(module, "_find_graph_variables", &find_graph_variables);
    kit::define_documented(
        module, "_extract_nodes", "(tree, graph_vars, source_file)",
        "The nodes added to the graph variables, as AgentInfo.",
        [](nb::object tree, nb::object graph_vars, nb::object source_file) {
            // source_file is checked with require_exact_text before any scanning, while graph_vars
            // is passed on unchecked.
            kit::require_exact_text(source_file, "source_file");
            // The tree is flattened breadth-first here, the same order scan uses, so the
            // first-wins choice of nodes matches a full scan.
            return extract_nodes(syntax::breadth_first(tree), graph_vars, source_file);
        },
        nb::arg("tree").none(), nb::arg("graph_vars").none(), nb::arg("source_file").none());
    kit::define_documented(
        module, "_extract_edges", "(tree, graph_vars)",
        "The edges added to the graph variables, as EdgeInfo.",
        [](nb::object tree, nb::object graph_vars) {
            return extract_edges(syntax::breadth_first(tree), graph_vars);
        },
        nb::arg("tree").none(), nb::arg("graph_vars").none());
    kit::define_documented(module, "_str_from_node", "(node)",
                           "The name a text literal or a plain name spells, else \"\".",
                           &str_from_node, nb::arg("node").none());
    kit::define_documented(module, "_get_call_name", "(node)", "The name a call node calls.",
                           &syntax::call_name, nb::arg("node").none());
}

// The kit's scanner methods refuse None before the file-list check can name it in its
// TypeError; they are set again here taking None, until the kit's do.
void define_scanner(nb::module_& module, const char* class_name) {
    nb::object scanner =
        kit::scanning::scanner_class(module, class_name, kFramework, kDoc, &can_scan, &scan);
    // self is ignored; both methods call the same free functions scan_class was given.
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

KORVALE_MODULE(langgraph, module) {
    module.doc() = "The project scanner for LangGraph projects.";
    kit::import_module(module, "ast");
    kit::import_names(module, "pathlib", {"Path"});
    kit::import_names(module, "korvale.scanner.base",
                      {"AgentInfo", "EdgeInfo", "ScanResult", "FrameworkScanner"});
    define_scanner(module, "LangGraphScanner");
    define_private_functions(module);
}
