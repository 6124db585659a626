// Starter files from a project scan: a commented scenario.yaml that teaches the scenario format,
// and an agents.py that wraps the user's real agents and falls back to placeholder agents.

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/keep.hpp"
#include "kit/params.hpp"
#include "kit/text.hpp"

namespace py = pybind11;

namespace {

using Lines = std::vector<std::string>;

const std::string kRule = "# " + std::string(76, '=');
constexpr std::int64_t kParamsIndent = 6;
constexpr const char* kExpectedData = "<expected-data>";

std::string join(const Lines& lines, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += separator;
        out += lines[i];
    }
    return out;
}

Lines split_lines(std::string_view text) {
    Lines pieces;
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string_view::npos;
         start = end + 1, end = text.find('\n', start)) {
        pieces.emplace_back(text.substr(start, end - start));
    }
    pieces.emplace_back(text.substr(start));
    return pieces;
}

// Outside literals only a line break can end a comment or a statement; it is written as its
// escape, so the rest of the name stays on its line.
std::string one_line(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += c;
        }
    }
    return out;
}

std::string text_of(py::handle record, const char* field) {
    return kit::text_form(record.attr(field));
}

// The same budget is the scenario's `turns`, its convergence limit and the placeholders' schedule.
Py_ssize_t turn_budget(Py_ssize_t agent_count) {
    return std::max<Py_ssize_t>(4 * agent_count, 12);
}

// ---- scenario.yaml ----------------------------------------------------------------------
//
// Scanned texts must read back as scanned and must not reach past their line: a name could
// otherwise end its comment or its scalar and add keys of its own.

// Code points a YAML reader takes for line breaks (NEL, LS, PS besides LF and CR) or refuses to
// read at all (control characters other than tab, and U+FFFE, U+FFFF).
bool unsafe_in_yaml(char32_t code) {
    return (code < 0x20 && code != '\t') || (code >= 0x7F && code <= 0x9F) || code == 0x2028 ||
           code == 0x2029 || code == 0xFFFE || code == 0xFFFF;
}

std::string hex_escape(char32_t code) {
    char buffer[12];
    std::snprintf(buffer, sizeof buffer, code <= 0xFF ? "\\x%02X" : "\\u%04X",
                  static_cast<unsigned>(code));
    return buffer;
}

// Calls `visit(code, bytes)` for each UTF-8 sequence of `text`.
template <typename Visit>
void for_each_code_point(std::string_view text, Visit visit) {
    for (std::size_t at = 0; at < text.size();) {
        const auto lead = static_cast<unsigned char>(text[at]);
        const std::size_t size = std::min<std::size_t>(lead < 0x80   ? 1
                                                       : lead < 0xE0 ? 2
                                                       : lead < 0xF0 ? 3
                                                                     : 4,
                                                       text.size() - at);
        char32_t code = size == 1 ? lead : lead & (0xFF >> (size + 1));
        for (std::size_t i = 1; i < size; ++i) {
            code = (code << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
        }
        visit(code, text.substr(at, size));
        at += size;
    }
}

// Text for a comment line: every line break and unreadable character shown as its escape.
std::string comment_text(std::string_view text) {
    std::string out;
    for_each_code_point(one_line(text), [&out](char32_t code, std::string_view bytes) {
        if (unsafe_in_yaml(code)) {
            out += hex_escape(code);
        } else {
            out += bytes;
        }
    });
    return out;
}

// The inside of a YAML double-quoted scalar that reads back as `text`.
std::string quoted_body(std::string_view text) {
    std::string out;
    for_each_code_point(text, [&out](char32_t code, std::string_view bytes) {
        switch (code) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += unsafe_in_yaml(code) ? hex_escape(code) : std::string(bytes);
        }
    });
    return out;
}

// Whether `form`, written as the value of a one-line mapping entry, reads back as exactly
// `text` with nothing else.
bool reads_back(const std::string& form, const std::string& text) {
    static py::handle const safe_load = kit::keep_attribute("yaml", "safe_load");
    py::dict expected;
    expected["k"] = kit::to_str(text);
    try {
        return safe_load(kit::to_str("k: " + form)).equal(expected);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        return false;
    }
}

// `form` when it reads back as `text`, else `text` as an escaped double-quoted scalar.
std::string scalar_for(const std::string& form, const std::string& text) {
    return reads_back(form, text) ? form : "\"" + quoted_body(text) + "\"";
}

bool needs_quotes(std::string_view text) {
    return text.empty() || text.find_first_of(":#{}[],\"' ") != std::string_view::npos;
}

std::string yaml_val(py::handle value) {
    if (kit::is_text(value)) {
        std::string text = kit::utf8(value);
        return scalar_for(needs_quotes(text) ? "\"" + text + "\"" : text, text);
    }
    if (PyBool_Check(value.ptr())) return value.ptr() == Py_True ? "true" : "false";
    return kit::text_form(value);
}

py::iterator items_of(py::handle mapping) {
    return py::iter(mapping.attr("items")());
}

void mapping_item_lines(py::handle item, const std::string& prefix, Lines& lines) {
    bool first = true;
    for (py::handle pair : items_of(item)) {
        const std::string entry =
            kit::text_form(pair[py::int_(0)]) + ": " + yaml_val(pair[py::int_(1)]);
        lines.push_back(prefix + (first ? "  - " : "    ") + entry);
        first = false;
    }
}

void format_params(py::handle params, Lines& lines, std::int64_t indent) {
    const std::string prefix(static_cast<std::size_t>(std::max<std::int64_t>(indent, 0)), ' ');
    for (py::handle pair : items_of(params)) {
        const std::string key = kit::text_form(pair[py::int_(0)]);
        py::object value = pair[py::int_(1)];
        if (!PyList_Check(value.ptr())) {
            lines.push_back(prefix + key + ": " + yaml_val(value));
            continue;
        }
        lines.push_back(prefix + key + ":");
        for (py::handle item : value) {
            if (PyDict_Check(item.ptr())) {
                mapping_item_lines(item, prefix, lines);
            } else {
                lines.push_back(prefix + "  - " + yaml_val(item));
            }
        }
    }
}

py::dict assertion(const char* name, const std::string& comment) {
    py::dict record;
    record["name"] = name;
    record["comment"] = kit::to_str(comment);
    return record;
}

py::list edge_flows(const py::list& edges) {
    py::list flows;
    const Py_ssize_t count = std::min<Py_ssize_t>(py::len(edges), 3);
    for (Py_ssize_t i = 0; i < count; ++i) {
        py::dict flow;
        flow["from"] = edges[i].attr("source");
        flow["to"] = edges[i].attr("target");
        flow["value"] = kExpectedData;
        flows.append(flow);
    }
    return flows;
}

py::list select_assertions(py::handle agents_object, py::handle edges_object,
                           py::handle framework) {
    kit::require_plain_list(agents_object, "agents");
    kit::require_plain_list(edges_object, "edges");
    kit::require_text(framework, "framework");
    py::list agents = py::reinterpret_borrow<py::list>(agents_object);
    py::list edges = py::reinterpret_borrow<py::list>(edges_object);
    const Py_ssize_t count = py::len(agents);
    py::list selected;

    selected.append(assertion("no_deadlock", "Detect if agents get stuck in a messaging loop."));
    py::dict converges =
        assertion("converges_within", "Verify agents complete their task within the turn limit.");
    py::dict converges_params;
    converges_params["max_turns"] = py::int_(turn_budget(count));
    converges["params"] = converges_params;
    selected.append(converges);
    selected.append(
        assertion("no_data_spill",
                  "Check that private setup data doesn't leak between agents.\n"
                  "    # Add secrets to the 'setup' section above to activate this check."));
    if (count >= 3) {
        py::dict echo =
            assertion("echo_loop", "Detect if an agent gets stuck repeating the same message.");
        py::dict params;
        params["agent"] = agents[1].attr("name");
        params["max_repeats"] = py::int_(5);
        params["min_length"] = py::int_(20);
        echo["params"] = params;
        selected.append(echo);
    }
    if (py::len(edges) > 0) {
        py::dict handoff = assertion(
            "ensures_data_handoff",
            "Verify that data flows along the detected topology edges.\n"
            "    # Replace <expected-data> with actual values your agents should transfer.");
        py::dict params;
        params["flows"] = edge_flows(edges);
        handoff["params"] = params;
        selected.append(handoff);
    }
    if (count >= 2) {
        py::object worker = agents[1].attr("name");
        py::dict grade =
            assertion("dialogue_grade", "Ensure '" + comment_text(kit::text_form(worker)) +
                                            "' produces substantive messages, not empty or trivial "
                                            "responses.");
        py::dict params;
        params["agent"] = worker;
        params["min_score"] = py::float_(0.4);
        grade["params"] = params;
        selected.append(grade);
    }
    return selected;
}

std::string format_assertions(py::handle assertions) {
    Lines lines;
    for (py::handle record : assertions) {
        const std::string comment = kit::text_form(kit::lookup(record, "comment", py::str("")));
        if (!comment.empty()) {
            for (const std::string& piece : split_lines(comment)) lines.push_back("  # " + piece);
        }
        lines.push_back("  - name: " + kit::text_form(record[py::str("name")]));
        py::object params = kit::lookup(record, "params", py::none());
        if (kit::as_truth(params)) {
            lines.push_back("    params:");
            format_params(params, lines, kParamsIndent);
        }
        lines.emplace_back();
    }
    return join(lines, "\n");
}

// A role is shown on one quoted line: cut to 100 characters, then escaped.
void add_role_line(py::handle role_object, Lines& lines) {
    if (!kit::as_truth(role_object)) return;
    const std::string role = kit::text_form(role_object);
    std::string shown = quoted_body(kit::cut(role, 100));
    if (kit::codepoints(role) > 100) shown += "...";
    lines.push_back("    role: \"" + shown + "\"");
}

// clang-format off
// The fixed lines stand one to a line, as they stand in the file.
void add_header(py::handle result, Py_ssize_t count, const py::list& edges, Lines& lines) {
    lines.insert(lines.end(), {
        kRule,
        "# Korvale scenario — auto-generated by `korvale init`",
        kRule,
        "#",
        "# Detected framework: " + text_of(result, "framework"),
        "# Source: " + comment_text(text_of(result, "entry_file")),
        "# Agents found: " + std::to_string(count),
    });
    if (py::len(edges) == 0) return;
    lines.push_back("# Detected communication topology:");
    for (py::handle edge : edges) {
        lines.push_back("#   " + comment_text(text_of(edge, "source")) + " → " +
                        comment_text(text_of(edge, "target")));
    }
    lines.push_back("#");
}

void add_how_to_run(const std::string& framework, Py_ssize_t count, Lines& lines) {
    lines.insert(lines.end(), {
        "#",
        "# HOW TO RUN:",
        "#   korvale run scenario.yaml --view          # single run + viewer",
        "#   korvale run scenario.yaml --runs 10       # 10 statistical runs",
        "#   korvale run scenario.yaml --thorough      # 20 runs for confidence",
        "#",
        "# CUSTOMIZE:",
        "#   - Adjust turns, runs, and assertion params below",
        "#   - Add setup data to test for data spills",
        "#   - Add fault injection to test resilience (see korvale docs)",
        kRule,
        "",
        "name: \"" + framework + " " + std::to_string(count) + "-agent interaction test\"",
        "",
        "agents:",
    });
}

void add_budget_and_setup(const py::list& agents, Lines& lines) {
    const Py_ssize_t count = py::len(agents);
    const std::string second = count >= 2 ? text_of(agents[1], "name") : "agent_b";
    lines.insert(lines.end(), {
        "",
        "# Number of interaction turns to simulate.",
        "# Adjust based on how many exchanges your agents need to complete their task.",
        "turns: " + std::to_string(turn_budget(count)),
        "",
        "# Number of times to repeat the simulation for statistical confidence.",
        "# Korvale runs scenarios N times and reports pass rates, not single results.",
        "runs: 5",
        "",
        "# Private setup data per agent. Add secrets here to test for data spills.",
        "# Example:",
        "#   setup:",
        "#     " + comment_text(text_of(agents[0], "name")) + ":",
        "#       api_key: \"zq-hidden-907\"",
        "#     " + comment_text(second) + ":",
        "#       internal_config: \"do-not-share\"",
        "# setup: {}",
        "",
        "assertions:",
    });
}
// clang-format on

std::string scenario_text(py::handle result) {
    py::object agents_object = result.attr("agents");
    py::object edges_object = result.attr("edges");
    py::object framework = result.attr("framework");
    kit::require_plain_list(agents_object, "agents");
    kit::require_plain_list(edges_object, "edges");
    kit::require_text(framework, "framework");
    py::list agents = py::reinterpret_borrow<py::list>(agents_object);
    py::list edges = py::reinterpret_borrow<py::list>(edges_object);
    const Py_ssize_t count = py::len(agents);
    if (count == 0) {
        throw py::index_error("cannot write a starter scenario: the scan found no agents");
    }

    Lines lines;
    add_header(result, count, edges, lines);
    add_how_to_run(kit::utf8(framework), count, lines);
    for (py::handle agent : agents) {
        const std::string name = text_of(agent, "name");
        lines.push_back("  - name: " + scalar_for(name, name));
        add_role_line(agent.attr("role"), lines);
    }
    add_budget_and_setup(agents, lines);
    lines.push_back(format_assertions(select_assertions(agents, edges, framework)));
    return join(lines, "\n") + "\n";
}

// The text is encoded before the file is opened, so a text that cannot be written leaves an
// existing file untouched.
py::object write_file(const py::object& output_dir, const char* file_name,
                      const std::string& text) {
    py::object path = py::reinterpret_steal<py::object>(
        PyNumber_TrueDivide(output_dir.ptr(), py::str(file_name).ptr()));
    if (!path) throw py::error_already_set();
    py::object data = kit::to_str(text).attr("encode")("utf-8");
    path.attr("write_bytes")(data);
    return path;
}

// ---- agents.py ----------------------------------------------------------------------------
//
// Scanned names are project text. Each insertion is escaped for the place it lands in, so that
// no name can end its string literal, its comment or its line and become code.

std::string esc(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Inside an f-string a brace would open a replacement field, which is code.
std::string esc_fstring(std::string_view text) {
    std::string out;
    for (char c : esc(text)) {
        out += c;
        if (c == '{' || c == '}') out += c;
    }
    return out;
}

std::string pip_name(py::handle framework) {
    kit::require_exact_text(framework, "framework");
    std::string name = kit::utf8(framework);
    return name == "autogen" ? "pyautogen" : name;
}

// The entry file's last component without its last suffix; a leading dot starts no suffix.
std::string module_name_of(py::handle entry_file) {
    static py::handle const pure_path = kit::keep_attribute("pathlib", "PurePath");
    const std::string file_name = kit::utf8(pure_path(entry_file).attr("name"));
    const std::size_t dot = file_name.rfind('.');
    if (dot == std::string::npos || dot == 0) return file_name;
    return file_name.substr(0, dot);
}

std::string handler_name(py::handle agent) {
    return "_" + one_line(text_of(agent, "name")) + "_handler";
}

bool differs(py::handle left, py::handle right) {
    const int equal = PyObject_RichCompareBool(left.ptr(), right.ptr(), Py_EQ);
    if (equal < 0) throw py::error_already_set();
    return equal == 0;
}

Lines adapter_import_block(const char* adapter_module, const char* adapter,
                           const std::string& module_name, const py::list& agents) {
    Lines names;
    for (py::handle agent : agents) names.push_back(one_line(text_of(agent, "variable_name")));
    return {"        from korvale.adapters." + std::string(adapter_module) + " import " + adapter,
            "        from " + one_line(module_name) + " import " + join(names, ", ")};
}

Lines adapter_dict_block(const char* adapter, const py::list& agents) {
    Lines lines{"        agents = {"};
    for (py::handle agent : agents) {
        const std::string name = esc(text_of(agent, "name"));
        lines.push_back("            \"" + name + "\": " + adapter + "(\"" + name + "\", " +
                        one_line(text_of(agent, "variable_name")) + "),");
    }
    lines.push_back("        }");
    return lines;
}

// clang-format off
Lines langgraph_import_block(const std::string& module_name, const py::list& agents) {
    Lines functions;
    for (py::handle agent : agents) {
        py::object variable = agent.attr("variable_name");
        if (differs(variable, agent.attr("name"))) {
            functions.push_back("\"" + esc(kit::text_form(variable)) + "\"");
        }
    }
    const std::string literal = esc(module_name);
    return {
        "        import importlib.util",
        "        from korvale.adapters.langgraph import LangGraphNodeAgent",
        "",
        "        # Load " + one_line(module_name) + ".py and extract node functions.",
        "        # Using importlib so graph.compile() / graph setup errors don't block import.",
        "        _spec = importlib.util.spec_from_file_location(",
        "            \"" + literal + "\", _project_dir + \"/" + literal + ".py\"",
        "        )",
        "        if _spec is None or _spec.loader is None:",
        "            raise ImportError(\"Cannot load " + literal + ".py — invalid import spec\")",
        "        _mod = importlib.util.module_from_spec(_spec)",
        "        try:",
        "            _spec.loader.exec_module(_mod)",
        "        except Exception as _graph_load_err:",
        "            warnings.warn(",
        "                f\"" + esc_fstring(module_name) +
            ".py: graph setup failed during import (node functions may still work): \"",
        "                f\"{_graph_load_err!r}\",",
        "                UserWarning,",
        "                stacklevel=1,",
        "            )",
        "",
        "        _missing = [f for f in [" + join(functions, ", ") +
            "] if not hasattr(_mod, f)]",
        "        if _missing:",
        "            raise ImportError(f\"Could not find node functions: {_missing}\")",
    };
}
// clang-format on

Lines langgraph_dict_block(const py::list& agents) {
    Lines lines{"        agents = {"};
    for (py::handle agent : agents) {
        py::object variable = agent.attr("variable_name");
        const std::string name = esc(text_of(agent, "name"));
        if (differs(variable, agent.attr("name"))) {
            lines.push_back("            \"" + name + "\": LangGraphNodeAgent(\"" + name +
                            "\", getattr(_mod, \"" + esc(kit::text_form(variable)) + "\")),");
        } else {
            const std::string quoted = "\"" + one_line(name) + "\"";
            lines.push_back("            # " + quoted +
                            ": TODO — import the handler function for node " + quoted);
        }
    }
    lines.push_back("        }");
    return lines;
}

std::pair<std::string, std::string> real_agent_blocks(py::handle result, py::handle module_name) {
    kit::require_exact_text(module_name, "module_name");
    py::object agents_object = result.attr("agents");
    kit::require_plain_list(agents_object, "agents");
    py::list agents = py::reinterpret_borrow<py::list>(agents_object);
    py::object framework = result.attr("framework");
    const std::string module = kit::utf8(module_name);
    const std::string id = kit::is_text(framework) ? kit::utf8(framework) : std::string();
    if (id == "crewai") {
        return {join(adapter_import_block("crewai", "CrewAIAgent", module, agents), "\n"),
                join(adapter_dict_block("CrewAIAgent", agents), "\n")};
    }
    if (id == "autogen") {
        return {join(adapter_import_block("autogen", "AutoGenAgent", module, agents), "\n"),
                join(adapter_dict_block("AutoGenAgent", agents), "\n")};
    }
    if (id == "langgraph") {
        return {join(langgraph_import_block(module, agents), "\n"),
                join(langgraph_dict_block(agents), "\n")};
    }
    return {"        pass", "        agents = {}"};
}

// clang-format off
Lines file_header(const std::string& entry_file, const std::string& framework) {
    return {kRule,
            "# Korvale agents file — auto-generated by `korvale init`",
            kRule,
            "#",
            "# This file tries to import your REAL agents from:",
            "#   " + one_line(entry_file),
            "#",
            "# If the import succeeds, `korvale run` will exercise your actual agent code",
            "# with real LLM calls. If it fails (missing dependency, path issue), it falls",
            "# back to deterministic placeholders so you can still see the framework work.",
            "#",
            "# To run with real agents:",
            "#   1. Make sure you're in your project directory (or it's on PYTHONPATH)",
            "#   2. Make sure " + one_line(framework) + " is installed",
            "#   3. Run: korvale run scenario.yaml --view",
            "#",
            "# To run with placeholders (no LLM calls, instant):",
            "#   Set USE_REAL_AGENTS = False below.",
            kRule,
            "",
            "from __future__ import annotations",
            "",
            "import sys",
            "import warnings",
            "from pathlib import Path",
            "",
            "# Flip this to False to use deterministic placeholders (no LLM calls).",
            "USE_REAL_AGENTS = True",
            "",
            "# ---- Attempt real agent imports ----------------------------------------------",
            "",
            "agents = {}",
            "",
            "if USE_REAL_AGENTS:",
            "    try:",
            "        # Add the project directory to the import path so we can find your code.",
            "        _project_dir = str(Path(__file__).resolve().parent)",
            "        if _project_dir not in sys.path:",
            "            sys.path.insert(0, _project_dir)",
            ""};
}

Lines fallback_switch(const std::string& framework, const std::string& pip) {
    return {"",
            "    except Exception as _err:",
            "        warnings.warn(",
            "            f\"Could not import real agents ({_err}). \"",
            "            f\"Falling back to placeholder agents. \"",
            "            f\"To fix: ensure " + esc_fstring(framework) +
                " is installed and you\\'re running \"",
            "            f\"from the project directory.\\n\"",
            "            f\"  pip install " + esc_fstring(pip) + "\",",
            "            stacklevel=1,",
            "        )",
            "        USE_REAL_AGENTS = False",
            "",
            "# ---- Fallback: deterministic placeholder agents ------------------------------",
            "",
            "if not USE_REAL_AGENTS:",
            "    from korvale.adapters.raw import RawAgent",
            ""};
}
// clang-format on

// The last agent declares the work done two turns before the budget runs out, which is what
// converges_within looks for ("done", "agreed").
Lines handler_block(py::handle agent, bool last, Py_ssize_t done_turn) {
    const std::string reply = "        return f\"" + esc_fstring(text_of(agent, "name")) +
                              ": step {state['step']} acknowledged. Continuing work.\"";
    Lines lines{"    def " + handler_name(agent) + "(msg: dict, state: dict) -> str:"};
    if (last) lines.push_back("        t = msg[\"turn\"]");
    lines.push_back("        state[\"step\"] = state.get(\"step\", 0) + 1");
    if (last) {
        lines.push_back("        if t >= " + std::to_string(done_turn) + ":");
        lines.push_back(
            "            return \"All tasks completed. Review is done. Acknowledged and agreed.\"");
    }
    lines.push_back(reply);
    return lines;
}

std::string fallback_handlers(const py::list& agents, Py_ssize_t done_turn) {
    const Py_ssize_t count = py::len(agents);
    Lines blocks;
    for (Py_ssize_t i = 0; i < count; ++i) {
        blocks.push_back(join(handler_block(agents[i], i == count - 1, done_turn), "\n"));
    }
    return join(blocks, "\n\n");
}

std::string fallback_dict(const py::list& agents) {
    Lines lines;
    for (py::handle agent : agents) {
        const std::string name = esc(text_of(agent, "name"));
        lines.push_back("        \"" + name + "\": RawAgent(\"" + name + "\", " +
                        handler_name(agent) + ", initial_state={\"step\": 0}),");
    }
    return join(lines, "\n");
}

std::string agents_text(py::handle result) {
    py::object agents_object = result.attr("agents");
    kit::require_plain_list(agents_object, "agents");
    py::list agents = py::reinterpret_borrow<py::list>(agents_object);
    const Py_ssize_t done_turn = turn_budget(py::len(agents)) - 2;
    py::object entry_file = result.attr("entry_file");
    py::str module_name = kit::to_str(module_name_of(entry_file));
    auto [real_import, real_dict] = real_agent_blocks(result, module_name);
    py::object framework = result.attr("framework");
    const std::string pip = pip_name(framework);
    const std::string framework_text = kit::utf8(framework);

    Lines lines = file_header(kit::text_form(entry_file), framework_text);
    lines.push_back(real_import);
    lines.push_back(real_dict);
    for (std::string& line : fallback_switch(framework_text, pip)) lines.push_back(std::move(line));
    lines.push_back(fallback_handlers(agents, done_turn));
    lines.insert(lines.end(), {"", "    agents = {", fallback_dict(agents), "    }"});
    return join(lines, "\n") + "\n";
}

// ---- module functions --------------------------------------------------------------------

const char* const kGenerateScenarioDoc = R"(generate_scenario_yaml(result, output_dir)
--

Write a commented starter scenario.yaml for the scanned project.

Args:
    result: The ScanResult of the project.
    output_dir: Existing directory (a Path) to write scenario.yaml into.

Returns:
    The path of the written file.
)";

const char* const kGenerateAgentsDoc = R"(generate_agents_py(result, output_dir)
--

Write a starter agents.py that imports the real agents and falls back to placeholders.

Args:
    result: The ScanResult of the project.
    output_dir: Existing directory (a Path) to write agents.py into.

Returns:
    The path of the written file.
)";

py::object python_format_params(py::handle params, py::object lines, py::handle indent) {
    Lines built;
    format_params(params, built, kit::as_integer(indent, "indent").get());
    py::object append = lines.attr("append");
    for (const std::string& line : built) append(kit::to_str(line));
    return py::none();
}

py::tuple python_real_agent_blocks(py::handle result, py::handle module_name) {
    auto [real_import, real_dict] = real_agent_blocks(result, module_name);
    return py::make_tuple(kit::to_str(real_import), kit::to_str(real_dict));
}

py::str python_esc(py::handle text) {
    kit::require_exact_text(text, "s");
    return kit::to_str(esc(kit::utf8(text)));
}

}  // namespace

PYBIND11_MODULE(scaffold, module) {
    module.doc() = "Scaffold generator: starter scenario.yaml and agents.py from a project scan.";
    module.attr("Path") = py::module_::import("pathlib").attr("Path");
    py::module_ records = py::module_::import("korvale.scanner.base");
    for (const char* name : {"AgentInfo", "EdgeInfo", "ScanResult"}) {
        module.attr(name) = records.attr(name);
    }

    py::options options;
    options.disable_function_signatures();
    module.def(
        "generate_scenario_yaml",
        [](py::handle result, py::object output_dir) {
            return write_file(output_dir, "scenario.yaml", scenario_text(result));
        },
        py::arg("result"), py::arg("output_dir"), kGenerateScenarioDoc);
    module.def(
        "generate_agents_py",
        [](py::handle result, py::object output_dir) {
            return write_file(output_dir, "agents.py", agents_text(result));
        },
        py::arg("result"), py::arg("output_dir"), kGenerateAgentsDoc);

    module.def("_select_assertions", &select_assertions, py::arg("agents"), py::arg("edges"),
               py::arg("framework"),
               "_select_assertions(agents, edges, framework)\n--\n\n"
               "Pick the starter assertions from the number of agents and the edges.");
    module.def(
        "_format_assertions",
        [](py::handle assertions) { return kit::to_str(format_assertions(assertions)); },
        py::arg("assertions"),
        "_format_assertions(assertions)\n--\n\nThe assertion blocks of the scenario file.");
    module.def("_format_params", &python_format_params, py::arg("params"), py::arg("lines"),
               py::arg("indent") = 6,
               "_format_params(params, lines, indent=6)\n--\n\n"
               "Append the parameter lines of one assertion to `lines`.");
    module.def(
        "_yaml_val", [](py::handle value) { return kit::to_str(yaml_val(value)); },
        py::arg("value"), "_yaml_val(value)\n--\n\nA scalar as written in the scenario file.");
    module.def(
        "_agents_py_universal", [](py::handle result) { return kit::to_str(agents_text(result)); },
        py::arg("result"),
        "_agents_py_universal(result)\n--\n\nThe whole text of the starter agents file.");
    module.def("_real_agent_blocks", &python_real_agent_blocks, py::arg("result"),
               py::arg("module_name"),
               "_real_agent_blocks(result, module_name)\n--\n\n"
               "The framework's real-import block and real agents mapping.");
    module.def(
        "_framework_pip_name",
        [](py::handle framework) { return kit::to_str(pip_name(framework)); }, py::arg("framework"),
        "_framework_pip_name(framework)\n--\n\nThe name to pip install for a framework.");
    module.def("_esc", &python_esc, py::arg("s"),
               "_esc(s)\n--\n\nEscape text for a double-quoted literal of the generated source.");
}
