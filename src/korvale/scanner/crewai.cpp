// The CrewAI project scanner: agents built directly with Agent(...) and agent methods of classes
// decorated with CrewBase, the crewai import lines, and the file that builds the crew.

#include <nanobind/nanobind.h>

#include <string>

#include "kit/bind/module.hpp"
#include "kit/bind/pyclass.hpp"
#include "kit/bind/text.hpp"
#include "kit/pysource/scanning.hpp"
#include "kit/pysource/syntax.hpp"

namespace nb = nanobind;
namespace syntax = kit::syntax;
using syntax::Kind;
using syntax::Nodes;

namespace {

// Used as a prefix in the import tests, as the framework passed to the scanning helpers, and as
// the framework value in each agent record.
constexpr const char* kFramework = "crewai";

const char* const kDoc = "Scans Python source files for CrewAI agent definitions.";

bool starts_with(nb::handle text, nb::handle prefix) {
    // A direction of -1 tests the start of the text. Tailmatch returns 1 on a match, 0 otherwise
    // and -1 on error, so "crewai_tools" starts with "crewai" while "my_crewai" does not.
    const Py_ssize_t found = PyUnicode_Tailmatch(text.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (found < 0) throw nb::python_error();
    return found == 1;
}

// The import test: an import of a module whose name starts with "crewai".
bool has_crewai_import(const Nodes& nodes) {
    const nb::str prefix(kFramework);
    const auto& f = syntax::fields();
    for (const nb::object& node : nodes) {
        // For a plain import every alias is tested, so `import os, crewai` matches on its second
        // name.
        if (syntax::is(node, Kind::Import)) {
            for (nb::handle alias : syntax::get(node, f.names)) {
                if (starts_with(syntax::get(alias, f.name), prefix)) return true;
            }
        } else if (syntax::is(node, Kind::ImportFrom)) {
            // from_module can give a null object, as with a relative `from . import x`, and such
            // imports never match.
            nb::object module = syntax::from_module(node);
            if (module && starts_with(module, prefix)) return true;
        }
    }
    return false;
}

// Only the prefix is matched, so crewai_tools imports are collected too. Lines follow the
// breadth-first order of the nodes.
nb::list collect_import_lines(const Nodes& nodes, nb::handle module_prefix) {
    const auto& f = syntax::fields();
    nb::list lines;
    for (const nb::object& node : nodes) {
        if (syntax::is(node, Kind::ImportFrom)) {
            nb::object module = syntax::from_module(node);
            if (module && starts_with(module, module_prefix)) {
                lines.append(syntax::from_import_line(node, module));
            }
        } else if (syntax::is(node, Kind::Import)) {
            // Each matching alias becomes its own line built from its name alone. `import crewai
            // as c, os` gives only "import crewai".
            for (nb::handle alias : syntax::get(node, f.names)) {
                nb::object name = syntax::get(alias, f.name);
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
    // scan uses this to pick the entry file among files that already pass the import test.
    return syntax::has_call_of(nodes, "Crew");
}

nb::object decorator_name(nb::handle decorator) {
    const auto& f = syntax::fields();
    // `@CrewBase` gives its id, `@project.agent` gives its last part "agent", and `@CrewBase()`
    // gives the name it calls. Any other decorator form gives "", which matches none of the names
    // tested.
    if (syntax::is(decorator, Kind::Name)) return syntax::get(decorator, f.id);
    if (syntax::is(decorator, Kind::Attribute)) return syntax::get(decorator, f.attr);
    if (syntax::is(decorator, Kind::Call)) return syntax::call_name(decorator);
    return nb::str("");
}

bool has_decorator(nb::handle definition, const char* name) {
    // True when any decorator's name equals the given one.
    for (nb::handle decorator : syntax::get(definition, syntax::fields().decorator_list)) {
        if (syntax::equals(decorator_name(decorator), name)) return true;
    }
    return false;
}

// Text-literal keywords by name; a formatted string literal stands as "<name>".
nb::dict extract_kwargs(nb::handle call) {
    const auto& f = syntax::fields();
    nb::dict mapping;
    for (nb::handle keyword : syntax::get(call, f.keywords)) {
        nb::object arg = syntax::get(keyword, f.arg);
        // A `**mapping` splat has arg None and is skipped.
        if (arg.is_none()) continue;
        nb::object value = syntax::get(keyword, f.value);
        nb::object text = syntax::constant_text(value);
        if (text) {
            mapping[arg] = text;
        } else if (syntax::is(value, Kind::JoinedStr)) {
            std::string placeholder = "<";
            placeholder += kit::text_form(arg);
            placeholder += '>';
            mapping[arg] = kit::to_str(placeholder);
        }
    }
    return mapping;
}

nb::str sanitize_name(nb::handle name) {
    // Only ASCII spaces and dashes are replaced after lower-casing, so "Senior Researcher" gives
    // "senior_researcher", and dots or tabs stay as they are.
    std::string text = kit::lower(name);
    for (char& c : text) {
        if (c == ' ' || c == '-') c = '_';
    }
    return kit::to_str(text);
}

bool is_empty_text(nb::handle text) {
    // Only a str of length zero counts as empty. A value that is not a str is treated as present.
    return PyUnicode_Check(text.ptr()) && PyUnicode_GET_LENGTH(text.ptr()) == 0;
}

nb::object entry_or_empty(const nb::dict& mapping, const char* key) {
    // Missing keys come back as "", which is_empty_text treats as absent.
    return mapping.attr("get")(key, "");
}

nb::object parse_agent_call(nb::handle call, nb::handle var_name, nb::handle source_file) {
    // Both names are checked before the call node is read, so a bad var_name or source_file fails
    // even for a valid call.
    kit::require_exact_text(var_name, "var_name");
    kit::require_exact_text(source_file, "source_file");
    nb::dict kwargs = extract_kwargs(call);
    nb::object role = entry_or_empty(kwargs, "role");
    nb::object goal = entry_or_empty(kwargs, "goal");
    nb::object name = entry_or_empty(kwargs, "name");
    nb::object backstory = entry_or_empty(kwargs, "backstory");
    // The variable names the agent when there is no literal `name` keyword.
    if (is_empty_text(name)) name = nb::borrow<nb::object>(var_name);
    nb::dict extra;
    if (!is_empty_text(goal)) extra["goal"] = goal;
    if (!is_empty_text(backstory)) extra["backstory"] = backstory;
    // extra holds only the non-empty goal, backstory and role.
    if (!is_empty_text(role)) extra["role"] = role;
    nb::dict keywords;
    keywords["name"] = sanitize_name(name);
    // The role falls back to the goal. `analyst = Agent(goal="Find data")` gives name "analyst",
    // role "Find data" and extra {"goal": "Find data"}.
    keywords["role"] = is_empty_text(role) ? goal : role;
    keywords["framework"] = kFramework;
    keywords["source_file"] = source_file;
    keywords["variable_name"] = var_name;
    keywords["extra"] = extra;
    return kit::scanning::agent_info(keywords);
}

bool is_agent_call(nb::handle node) {
    return syntax::is_call_of(node, "Agent");
}

// Agents assigned to one plain name: `researcher = Agent(...)`, at any depth.
nb::list extract_agents_from_module(const Nodes& nodes, nb::handle source_file) {
    const auto& f = syntax::fields();
    nb::list agents;
    for (const nb::object& node : nodes) {
        // Shape rules match the AutoGen scanner: a single plain-name target whose value is an
        // Agent(...) call, anywhere in the tree.
        if (!syntax::is(node, Kind::Assign)) continue;
        nb::object targets = syntax::get(node, f.targets);
        if (nb::len(targets) != 1) continue;
        nb::object target = targets[nb::int_(0)];
        if (!syntax::is(target, Kind::Name)) continue;
        nb::object value = syntax::get(node, f.value);
        if (!is_agent_call(value)) continue;
        kit::scanning::keep_record(agents,
                                   parse_agent_call(value, syntax::get(target, f.id), source_file));
    }
    return agents;
}

// The shallowest Agent(...) call of a method, or a null object.
nb::object first_agent_call(nb::handle method) {
    // found stays a null object when the method holds no Agent call. decorated_agent tests for
    // that to choose its fallback.
    nb::object found;
    syntax::walk(method, [&found](const nb::object& node) {
        if (!is_agent_call(node)) return false;
        found = node;
        return true;
    });
    return found;
}

nb::object decorated_agent(nb::handle method, nb::handle source_file) {
    nb::object method_name = syntax::get(method, syntax::fields().name);
    nb::object call = first_agent_call(method);
    // When the method builds an Agent, the method name takes the place of a variable name. `def
    // researcher(self): return Agent(config=c)` has no literal name, so the agent is named
    // "researcher".
    if (call) return parse_agent_call(call, method_name, source_file);
    // Without an Agent call the record carries only the name, framework, file and variable. No
    // role or extra is passed, and the name is not sanitized.
    nb::dict keywords;
    keywords["name"] = method_name;
    keywords["framework"] = kFramework;
    keywords["source_file"] = source_file;
    keywords["variable_name"] = method_name;
    return kit::scanning::agent_info(keywords);
}

// Both sync and async methods count. Any decorator whose name is "agent" matches, whether written
// `@agent`, `@x.agent` or `@agent()`.
bool is_agent_method(nb::handle statement) {
    return (syntax::is(statement, Kind::FunctionDef) ||
            syntax::is(statement, Kind::AsyncFunctionDef)) &&
           has_decorator(statement, "agent");
}

// Methods decorated with `agent` directly in the body of a class decorated with CrewBase.
nb::list extract_agents_from_crewbase(const Nodes& nodes, nb::handle source_file) {
    nb::list agents;
    for (const nb::object& node : nodes) {
        // CrewBase classes are found at any depth because nodes covers the whole tree, but only
        // statements directly in each class body are checked. Methods in nested blocks are not.
        if (!syntax::is(node, Kind::ClassDef) || !has_decorator(node, "CrewBase")) continue;
        for (nb::handle statement : syntax::get(node, syntax::fields().body)) {
            if (!is_agent_method(statement)) continue;
            kit::scanning::keep_record(agents, decorated_agent(statement, source_file));
        }
    }
    return agents;
}

bool can_scan(nb::object python_files) {
    // True when any of the files passes has_crewai_import.
    return kit::scanning::any_source(python_files, kFramework, has_crewai_import);
}

nb::object scan(nb::object python_files) {
    const nb::str prefix(kFramework);
    kit::scanning::Findings found;
    kit::scanning::for_each_source(
        python_files, kFramework, [&](const kit::scanning::Source& source) {
            const Nodes nodes = syntax::breadth_first(source.tree);
            // Files without a crewai-prefixed import contribute nothing. The callback returns
            // false for every file.
            if (!has_crewai_import(nodes)) return false;
            found.extend(found.raw_imports, collect_import_lines(nodes, prefix));
            found.extend(found.agents, extract_agents_from_module(nodes, source.path_text));
            // Module-level assignments and CrewBase methods are extracted in that order and
            // appended to the same agent list.
            found.extend(found.agents, extract_agents_from_crewbase(nodes, source.path_text));
            // The entry file is the first file in iteration order that both imports crewai and
            // calls Crew.
            if (!found.has_entry_file() && has_crew_definition(nodes)) {
                found.offer_entry_file(source.path_text);
            }
            return false;
        });
    return found.result(kFramework, /*with_edges=*/false);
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
            // Both parameters accept None at the binding, so this check rejects a non-str
            // source_file, naming it, before the tree is flattened.
            kit::require_exact_text(source_file, "source_file");
            return fn(syntax::breadth_first(tree), source_file);
        },
        nb::arg("tree").none(), nb::arg("source_file").none());
}

void define_private_functions(nb::module_& module) {
    kit::scanning::def_tree_function(module, "_has_crewai_import", &has_crewai_import);
    kit::define_documented(
        module, "_collect_import_lines", "(tree, module_prefix)",
        "Import lines for the agent definitions found in the tree.",
        [](nb::object tree, nb::object module_prefix) {
            // The prefix must be an exact str, since starts_with hands it straight to
            // PyUnicode_Tailmatch.
            kit::require_exact_text(module_prefix, "module_prefix");
            return collect_import_lines(syntax::breadth_first(tree), module_prefix);
        },
        nb::arg("tree").none(), nb::arg("module_prefix").none());
    kit::scanning::def_tree_function(module, "_has_crew_definition", &has_crew_definition);
    define_tree_file_function(module, "_extract_agents_from_module", &extract_agents_from_module);
    define_tree_file_function(module, "_extract_agents_from_crewbase",
                              &extract_agents_from_crewbase);
    kit::define_documented(
        module, "_parse_agent_call", "(call, var_name, source_file)",
        "The AgentInfo of one Agent(...) call.",
        [](nb::object call, nb::object var_name, nb::object source_file) {
            // The str checks on var_name and source_file happen inside parse_agent_call itself.
            return parse_agent_call(call, var_name, source_file);
        },
        nb::arg("call").none(), nb::arg("var_name").none(), nb::arg("source_file").none());
    kit::define_documented(
        module, "_extract_kwargs", "(call)",
        "Text-literal keywords of a call node by name; an f-string stands as \"<name>\".",
        &extract_kwargs, nb::arg("call").none());
    kit::define_documented(module, "_get_call_name", "(node)", "The name a call node calls.",
                           &syntax::call_name, nb::arg("node").none());
    kit::define_documented(module, "_get_decorator_name", "(node)",
                           "The name a decorator node names or calls, else \"\".", &decorator_name,
                           nb::arg("node").none());
    kit::define_documented(
        module, "_sanitize_name", "(name)", "The name lower-cased, spaces and dashes as '_'.",
        [](nb::object name) {
            // sanitize_name reads the text through kit::lower, so only an exact str is let
            // through.
            kit::require_exact_text(name, "name");
            return sanitize_name(name);
        },
        nb::arg("name").none());
}

// The kit's scanner methods refuse None before the file-list check can name it in its
// TypeError; they are set again here taking None, until the kit's do.
void define_scanner(nb::module_& module, const char* class_name) {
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

KORVALE_MODULE(crewai, module) {
    module.doc() = "The project scanner for CrewAI projects.";
    // Only the base scanner names are imported into the module before the scanner class and
    // private functions are defined.
    kit::import_names(module, "korvale.scanner.base",
                      {"AgentInfo", "FrameworkScanner", "ScanResult"});
    define_scanner(module, "CrewAIScanner");
    define_private_functions(module);
}
