// The CrewAI project scanner: agents built directly with Agent(...) and agent methods of classes
// decorated with CrewBase, the crewai import lines, and the file that builds the crew.

#include <pybind11/pybind11.h>

#include <string>

#include "kit/pyclass.hpp"
#include "kit/scanning.hpp"
#include "kit/syntax.hpp"
#include "kit/text.hpp"

namespace py = pybind11;
namespace syntax = kit::syntax;
using syntax::Kind;
using syntax::Nodes;

namespace {

constexpr const char* kFramework = "crewai";

const char* const kDoc = "Scans Python source files for CrewAI agent definitions.";

bool starts_with(py::handle text, py::handle prefix) {
    const Py_ssize_t found = PyUnicode_Tailmatch(text.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

// The import test: an import of a module whose name starts with "crewai".
bool has_crewai_import(const Nodes& nodes) {
    const py::str prefix(kFramework);
    const auto& f = syntax::fields();
    for (const py::object& node : nodes) {
        if (syntax::is(node, Kind::Import)) {
            for (py::handle alias : syntax::get(node, f.names)) {
                if (starts_with(syntax::get(alias, f.name), prefix)) return true;
            }
        } else if (syntax::is(node, Kind::ImportFrom)) {
            py::object module = syntax::from_module(node);
            if (module && starts_with(module, prefix)) return true;
        }
    }
    return false;
}

py::list collect_import_lines(const Nodes& nodes, py::handle module_prefix) {
    const auto& f = syntax::fields();
    py::list lines;
    for (const py::object& node : nodes) {
        if (syntax::is(node, Kind::ImportFrom)) {
            py::object module = syntax::from_module(node);
            if (module && starts_with(module, module_prefix)) {
                lines.append(syntax::from_import_line(node, module));
            }
        } else if (syntax::is(node, Kind::Import)) {
            for (py::handle alias : syntax::get(node, f.names)) {
                py::object name = syntax::get(alias, f.name);
                if (starts_with(name, module_prefix)) {
                    lines.append(kit::to_str("import " + kit::text_form(name)));
                }
            }
        }
    }
    return lines;
}

// The crew test: a call of Crew anywhere in the file.
bool has_crew_definition(const Nodes& nodes) {
    return syntax::has_call_of(nodes, "Crew");
}

py::object decorator_name(py::handle decorator) {
    const auto& f = syntax::fields();
    if (syntax::is(decorator, Kind::Name)) return syntax::get(decorator, f.id);
    if (syntax::is(decorator, Kind::Attribute)) return syntax::get(decorator, f.attr);
    if (syntax::is(decorator, Kind::Call)) return syntax::call_name(decorator);
    return py::str("");
}

bool has_decorator(py::handle definition, const char* name) {
    for (py::handle decorator : syntax::get(definition, syntax::fields().decorator_list)) {
        if (syntax::equals(decorator_name(decorator), name)) return true;
    }
    return false;
}

// Text-literal keywords by name; a formatted string literal stands as "<name>".
py::dict extract_kwargs(py::handle call) {
    const auto& f = syntax::fields();
    py::dict mapping;
    for (py::handle keyword : syntax::get(call, f.keywords)) {
        py::object arg = syntax::get(keyword, f.arg);
        if (arg.is_none()) continue;
        py::object value = syntax::get(keyword, f.value);
        py::object text = syntax::constant_text(value);
        if (text) {
            mapping[arg] = text;
        } else if (syntax::is(value, Kind::JoinedStr)) {
            mapping[arg] = kit::to_str("<" + kit::text_form(arg) + ">");
        }
    }
    return mapping;
}

py::str sanitize_name(py::handle name) {
    std::string text = kit::lower(name);
    for (char& c : text) {
        if (c == ' ' || c == '-') c = '_';
    }
    return kit::to_str(text);
}

bool is_empty_text(py::handle text) {
    return PyUnicode_Check(text.ptr()) && PyUnicode_GET_LENGTH(text.ptr()) == 0;
}

py::object entry_or_empty(const py::dict& mapping, const char* key) {
    return mapping.attr("get")(key, "");
}

py::object parse_agent_call(py::handle call, py::handle var_name, py::handle source_file) {
    kit::require_exact_text(var_name, "var_name");
    kit::require_exact_text(source_file, "source_file");
    py::dict kwargs = extract_kwargs(call);
    py::object role = entry_or_empty(kwargs, "role");
    py::object goal = entry_or_empty(kwargs, "goal");
    py::object name = entry_or_empty(kwargs, "name");
    py::object backstory = entry_or_empty(kwargs, "backstory");
    if (is_empty_text(name)) name = py::reinterpret_borrow<py::object>(var_name);
    py::dict extra;
    if (!is_empty_text(goal)) extra["goal"] = goal;
    if (!is_empty_text(backstory)) extra["backstory"] = backstory;
    if (!is_empty_text(role)) extra["role"] = role;
    py::dict keywords;
    keywords["name"] = sanitize_name(name);
    keywords["role"] = is_empty_text(role) ? goal : role;
    keywords["framework"] = kFramework;
    keywords["source_file"] = source_file;
    keywords["variable_name"] = var_name;
    keywords["extra"] = extra;
    return kit::scanning::agent_info(keywords);
}

bool is_agent_call(py::handle node) {
    return syntax::is_call_of(node, "Agent");
}

// Agents assigned to one plain name: `researcher = Agent(...)`, at any depth.
py::list extract_agents_from_module(const Nodes& nodes, py::handle source_file) {
    const auto& f = syntax::fields();
    py::list agents;
    for (const py::object& node : nodes) {
        if (!syntax::is(node, Kind::Assign)) continue;
        py::object targets = syntax::get(node, f.targets);
        if (py::len(targets) != 1) continue;
        py::object target = targets[py::int_(0)];
        if (!syntax::is(target, Kind::Name)) continue;
        py::object value = syntax::get(node, f.value);
        if (!is_agent_call(value)) continue;
        kit::scanning::keep_record(agents,
                                   parse_agent_call(value, syntax::get(target, f.id), source_file));
    }
    return agents;
}

// The shallowest Agent(...) call of a method, or a null object.
py::object first_agent_call(py::handle method) {
    py::object found;
    syntax::walk(method, [&found](const py::object& node) {
        if (!is_agent_call(node)) return false;
        found = node;
        return true;
    });
    return found;
}

py::object decorated_agent(py::handle method, py::handle source_file) {
    py::object method_name = syntax::get(method, syntax::fields().name);
    py::object call = first_agent_call(method);
    if (call) return parse_agent_call(call, method_name, source_file);
    py::dict keywords;
    keywords["name"] = method_name;
    keywords["framework"] = kFramework;
    keywords["source_file"] = source_file;
    keywords["variable_name"] = method_name;
    return kit::scanning::agent_info(keywords);
}

bool is_agent_method(py::handle statement) {
    return (syntax::is(statement, Kind::FunctionDef) ||
            syntax::is(statement, Kind::AsyncFunctionDef)) &&
           has_decorator(statement, "agent");
}

// Methods decorated with `agent` directly in the body of a class decorated with CrewBase.
py::list extract_agents_from_crewbase(const Nodes& nodes, py::handle source_file) {
    py::list agents;
    for (const py::object& node : nodes) {
        if (!syntax::is(node, Kind::ClassDef) || !has_decorator(node, "CrewBase")) continue;
        for (py::handle statement : syntax::get(node, syntax::fields().body)) {
            if (!is_agent_method(statement)) continue;
            kit::scanning::keep_record(agents, decorated_agent(statement, source_file));
        }
    }
    return agents;
}

bool can_scan(py::object python_files) {
    return kit::scanning::any_source(python_files, kFramework, has_crewai_import);
}

py::object scan(py::object python_files) {
    const py::str prefix(kFramework);
    kit::scanning::Findings found;
    kit::scanning::for_each_source(
        python_files, kFramework, [&](const kit::scanning::Source& source) {
            const Nodes nodes = syntax::breadth_first(source.tree);
            if (!has_crewai_import(nodes)) return false;
            found.extend(found.raw_imports, collect_import_lines(nodes, prefix));
            found.extend(found.agents, extract_agents_from_module(nodes, source.path_text));
            found.extend(found.agents, extract_agents_from_crewbase(nodes, source.path_text));
            if (!found.has_entry_file() && has_crew_definition(nodes)) {
                found.offer_entry_file(source.path_text);
            }
            return false;
        });
    return found.result(kFramework, /*with_edges=*/false);
}

void define_private_functions(py::module_& module) {
    kit::scanning::def_tree_function(module, "_has_crewai_import", &has_crewai_import);
    kit::define_documented(
        module, "_collect_import_lines", "(tree, module_prefix)",
        "Import lines for the agent definitions found in the tree.",
        [](py::object tree, py::object module_prefix) {
            kit::require_exact_text(module_prefix, "module_prefix");
            return collect_import_lines(syntax::breadth_first(tree), module_prefix);
        },
        py::arg("tree"), py::arg("module_prefix"));
    kit::scanning::def_tree_function(module, "_has_crew_definition", &has_crew_definition);
    kit::scanning::def_tree_file_function(module, "_extract_agents_from_module",
                                          &extract_agents_from_module);
    kit::scanning::def_tree_file_function(module, "_extract_agents_from_crewbase",
                                          &extract_agents_from_crewbase);
    kit::define_documented(
        module, "_parse_agent_call", "(call, var_name, source_file)",
        "The AgentInfo of one Agent(...) call.",
        [](py::object call, py::object var_name, py::object source_file) {
            return parse_agent_call(call, var_name, source_file);
        },
        py::arg("call"), py::arg("var_name"), py::arg("source_file"));
    kit::define_documented(
        module, "_extract_kwargs", "(call)",
        "Text-literal keywords of a call node by name; an f-string stands as \"<name>\".",
        &extract_kwargs, py::arg("call"));
    kit::define_documented(module, "_get_call_name", "(node)", "The name a call node calls.",
                           &syntax::call_name, py::arg("node"));
    kit::define_documented(module, "_get_decorator_name", "(node)",
                           "The name a decorator node names or calls, else \"\".", &decorator_name,
                           py::arg("node"));
    kit::define_documented(
        module, "_sanitize_name", "(name)", "The name lower-cased, spaces and dashes as '_'.",
        [](py::object name) {
            kit::require_exact_text(name, "name");
            return sanitize_name(name);
        },
        py::arg("name"));
}

}  // namespace

PYBIND11_MODULE(crewai, module) {
    module.doc() = "The project scanner for CrewAI projects.";
    kit::import_names(module, "korvale.scanner.base",
                      {"AgentInfo", "FrameworkScanner", "ScanResult"});
    kit::scanning::scanner_class(module, "CrewAIScanner", kFramework, kDoc, &can_scan, &scan);
    define_private_functions(module);
}
