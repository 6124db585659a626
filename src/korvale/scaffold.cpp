// Starter files from a project scan: a commented scenario.yaml that teaches the scenario format,
// and an agents.py that wraps the user's real agents and falls back to placeholder agents.
//
// Scanned names, roles and paths are project text. Each one reaches a generated file only as an
// escaped literal, an escaped comment, or an identifier derived from it, so that no scan result
// can add code or keys of its own; and the scan is read once, into C++ values, before anything
// is written.

#include <fcntl.h>
#include <nanobind/nanobind.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/bind/errors.hpp"
#include "kit/bind/keep.hpp"
#include "kit/bind/module.hpp"
#include "kit/bind/params.hpp"
#include "kit/bind/pyclass.hpp"
#include "kit/bind/text.hpp"
#include "kit/pysource/pysource.hpp"
#include "kit/pysource/scanning.hpp"
#include "kit/pysource/syntax.hpp"

namespace nb = nanobind;
namespace pysource = kit::pysource;

namespace {

using Lines = std::vector<std::string>;

// The rule line is "# " followed by 76 `=` characters, 78 characters in all. It frames the headers
// of both generated files.
const std::string kRule = "# " + std::string(76, '=');
// Parameter lines sit under the `    params:` line of an assertion, so they start at six spaces.
constexpr std::int64_t kParamsIndent = 6;
// Placeholder value for each generated flow; the assertion's comment tells the user to replace it.
constexpr const char* kExpectedData = "<expected-data>";

// Puts the separator only between items: {"a","b"} with "\n" gives "a\nb", and an empty vector
// gives "".
std::string join(const Lines& lines, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += separator;
        out += lines[i];
    }
    return out;
}

// Always returns at least one piece. "a\nb\n" gives "a", "b", "", so a trailing newline leaves one
// empty last piece.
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

// Moves the strings of `more` onto the end of `lines`.
void append(Lines& lines, Lines more) {
    for (std::string& line : more) lines.push_back(std::move(line));
}

// Reads the named attribute of a scan record and gives it in its text form.
std::string text_of(nb::handle record, const char* field) {
    return kit::text_form(record.attr(field));
}

// The same budget is the scenario's `turns`, its convergence limit and the placeholders' schedule.
Py_ssize_t turn_budget(Py_ssize_t agent_count) {
    // At least 12 turns, four per agent above that: 2 agents get 12, 5 agents get 20. The last
    // placeholder agent finishes two turns before this.
    return std::max<Py_ssize_t>(4 * agent_count, 12);
}

// ---- the scan, read once ------------------------------------------------------------------

struct ScannedAgent {
    std::string name;  // as scanned
    // True only when the role still holds text after its whitespace is collapsed.
    bool has_role = false;
    std::string role;
    // The name the scan gives for the agent's object; it is checked as a Python name before it is
    // imported or looked up.
    std::string variable_name;
    // The path as the scan spelled it; `locate_module` resolves it against the project folder.
    std::string source_file;
    // Derived from `name` by `give_scenario_names`. It is the key in both the scenario and the
    // agents mapping.
    std::string scenario_name;  // unique among the agents of the starter files
    bool shares_name = false;   // another agent was scanned under the same name
};

struct ScannedEdge {
    // Endpoint names as scanned. They appear in the header comment and in the first flows of
    // `ensures_data_handoff`.
    std::string source;
    std::string target;
};

// A list read through its own copy: the items stay alive while they are read, even when reading
// one runs code that changes the list.
nb::tuple list_copy(nb::handle list_object) {
    // The tuple holds its own references to the items, and a NULL result (for example, when the
    // object is not a list) is raised as the pending Python error.
    PyObject* copy = PyList_AsTuple(list_object.ptr());
    if (copy == nullptr) throw nb::python_error();
    return nb::steal<nb::tuple>(copy);
}

nb::tuple owned_items(nb::handle list_object, const char* what) {
    // Rejects anything other than a plain list before copying it, naming the argument as `what` in
    // the error.
    kit::require_plain_list(list_object, what);
    return list_copy(list_object);
}

// Duplicate names get a suffix (user_proxy, user_proxy_2, ...) that no scanned name uses.
void give_scenario_names(std::vector<ScannedAgent>& agents) {
    // All names are counted before any is claimed, so the first of several duplicates is marked
    // `shares_name` as well. The predicate handed to `claim` reports every name the scan used.
    std::map<std::string, int> counts;
    for (const ScannedAgent& agent : agents) ++counts[agent.name];
    pysource::NameSet names;
    for (ScannedAgent& agent : agents) {
        agent.shares_name = counts[agent.name] > 1;
        agent.scenario_name = names.claim(
            agent.name, [&counts](const std::string& name) { return counts.count(name) > 0; });
    }
}

std::vector<ScannedAgent> read_agents(nb::handle agents_object) {
    std::vector<ScannedAgent> agents;
    // Iterates over the copied tuple, so attribute reads on a record cannot disturb the iteration.
    for (nb::handle record : owned_items(agents_object, "agents")) {
        ScannedAgent agent;
        agent.name = text_of(record, "name");
        nb::object role = record.attr("role");
        // None, an empty string and other falsy roles leave `role` empty.
        if (kit::as_truth(role)) {
            // A role written over several indented lines (a triple-quoted text) reads as one.
            agent.role = kit::utf8(nb::str(" ").attr("join")(nb::str(role).attr("split")()));
        }
        // A role made only of whitespace collapses to "", so such an agent gets no role line.
        agent.has_role = !agent.role.empty();
        agent.variable_name = text_of(record, "variable_name");
        agent.source_file = text_of(record, "source_file");
        agents.push_back(std::move(agent));
    }
    give_scenario_names(agents);
    return agents;
}

std::vector<ScannedEdge> read_edges(nb::handle edges_object) {
    std::vector<ScannedEdge> edges;
    for (nb::handle record : owned_items(edges_object, "edges")) {
        // Each record must have `source` and `target`; a missing attribute raises out of the scan
        // read.
        edges.push_back({text_of(record, "source"), text_of(record, "target")});
    }
    return edges;
}

std::string read_framework(nb::handle framework) {
    // Accepts text only and fails with the name "framework" otherwise.
    kit::require_text(framework, "framework");
    return kit::utf8(framework);
}

// What the agents file is written from.
struct Scan {
    // Framework id exactly as scanned. `framework_of` compares it, and the generated comments show
    // it.
    std::string framework;
    // Shown only in comments, passed through a comment escape.
    std::string entry_file;
    std::vector<ScannedAgent> agents;
};

// ---- scenario.yaml ----------------------------------------------------------------------
//
// Scanned texts must read back as scanned and must not reach past their line: a name could
// otherwise end its comment or its scalar and add keys of its own.

// Code points a YAML reader takes for line breaks (NEL, LS, PS besides LF and CR), refuses to
// read (control characters other than tab, U+FFFE, U+FFFF) or that UTF-8 cannot carry (lone
// surrogates).
bool unsafe_in_yaml(char32_t code) {
    // Example: 0x85 (NEL) falls in 0x7F..0x9F and 0x2028 is LS, so both are written as escapes
    // rather than raw.
    return (code < 0x20 && code != '\t') || (code >= 0x7F && code <= 0x9F) || code == 0x2028 ||
           code == 0x2029 || (code >= 0xD800 && code <= 0xDFFF) || code == 0xFFFE || code == 0xFFFF;
}

std::string yaml_escape(char32_t code) {
    char buffer[12];
    std::snprintf(buffer, sizeof buffer, code <= 0xFF ? "\\x%02X" : "\\u%04X",
                  static_cast<unsigned>(code));
    return buffer;
}

// Text for a comment line: every line break and unreadable character shown as its escape.
std::string comment_text(std::string_view text) {
    // A name holding "a\nb" becomes the six characters `a\nb`, so a comment can never end early
    // and start a line of YAML.
    std::string out;
    pysource::for_each_code_point(text, [&out](char32_t code, std::string_view bytes) {
        if (code == '\n') {
            out += "\\n";
        } else if (code == '\r') {
            out += "\\r";
        } else if (unsafe_in_yaml(code)) {
            out += yaml_escape(code);
        } else {
            out += bytes;
        }
    });
    return out;
}

// The inside of a YAML double-quoted scalar that reads back as `text`.
std::string quoted_body(std::string_view text) {
    // The callback decides how each code point handed to it is written: as its YAML escape when
    // unsafe, else as its own bytes.
    return pysource::escaped_body(
        text, [](char32_t code, std::string_view bytes, std::string& out) {
            out += unsafe_in_yaml(code) ? yaml_escape(code) : std::string(bytes);
        });
}

// Whether `form`, written as the value of a one-line mapping entry, reads back as exactly
// `text` with nothing else.
bool reads_back(const std::string& form, const std::string& text) {
    // Parses "k: " + form with `yaml.safe_load` and compares the result with {"k": text}. Because
    // the whole dict must match, a form that adds keys or changes type fails. For example, PyYAML
    // loads the form `123` as an int, which does not equal the text "123".
    static nb::handle const safe_load = kit::keep_attribute("yaml", "safe_load");
    nb::dict expected;
    expected["k"] = kit::to_str(text);
    try {
        return safe_load(kit::to_str("k: " + form)).equal(expected);
    } catch (nb::python_error& error) {
        // Any ordinary parse error means "does not read back"; a BaseException that is not an
        // Exception still propagates.
        if (!error.matches(PyExc_Exception)) throw;
        return false;
    }
}

// `form` when it reads back as `text`, else `text` as an escaped double-quoted scalar.
std::string scalar_for(const std::string& form, const std::string& text) {
    // The fallback escapes the text, so it can be used whatever the text holds.
    return reads_back(form, text) ? form : "\"" + quoted_body(text) + "\"";
}

bool needs_quotes(std::string_view text) {
    // Empty text needs quotes because "k: " on its own loads as null rather than "".
    return text.empty() || text.find_first_of(":#{}[],\"' ") != std::string_view::npos;
}

std::string yaml_text(const std::string& text) {
    // The quoted candidate adds no escapes. For `say "hi"` it breaks the parse, `reads_back`
    // fails, and `scalar_for` falls back to the escaped form; for `a: b` the candidate `"a: b"`
    // reads back and is kept.
    return scalar_for(needs_quotes(text) ? "\"" + text + "\"" : text, text);
}

std::string yaml_val(nb::handle value) {
    // Text is tested first, then bool, because `True` in text form would not be YAML's `true`.
    // Numbers and everything else use their text form as it is.
    if (kit::is_text(value)) return yaml_text(kit::utf8(value));
    if (PyBool_Check(value.ptr())) return value.ptr() == Py_True ? "true" : "false";
    return kit::text_form(value);
}

// The pairs of items() are read from a list of their own (nb::list copies): writing a key or a
// value runs its code, which may change the list that items() handed out.
void mapping_item_lines(nb::handle item, const std::string& prefix, Lines& lines) {
    bool first = true;
    // The first pair opens the list item with a dash and later pairs line up under it. At prefix
    // six spaces, {"from": "a", "to": "b"} gives `        - from: a` and `          to: b`.
    for (nb::handle pair : nb::list(item.attr("items")())) {
        const std::string entry =
            kit::text_form(pair[nb::int_(0)]) + ": " + yaml_val(pair[nb::int_(1)]);
        lines.push_back(prefix + (first ? "  - " : "    ") + entry);
        first = false;
    }
}

// Indent 6 with {"max_turns": 12} gives `      max_turns: 12`. A list value becomes a `key:` line
// with one dash entry per item, and dict items become mappings.
void format_params(nb::handle params, Lines& lines, std::int64_t indent) {
    // A negative indent is clamped to zero spaces.
    const std::string prefix(static_cast<std::size_t>(std::max<std::int64_t>(indent, 0)), ' ');
    for (nb::handle pair : nb::list(params.attr("items")())) {
        const std::string key = kit::text_form(pair[nb::int_(0)]);
        nb::object value = pair[nb::int_(1)];
        // Only a real list gets dash entries; tuples, dicts and scalars go through `yaml_val` as
        // one value.
        if (!PyList_Check(value.ptr())) {
            lines.push_back(prefix + key + ": " + yaml_val(value));
            continue;
        }
        lines.push_back(prefix + key + ":");
        // Iterates over a tuple copy of the list for the same reason as `mapping_item_lines`.
        for (nb::handle item : list_copy(value)) {
            if (PyDict_Check(item.ptr())) {
                mapping_item_lines(item, prefix, lines);
            } else {
                lines.push_back(prefix + "  - " + yaml_val(item));
            }
        }
    }
}

// A record with a name and a comment only; callers add a `params` dict when the assertion takes
// parameters.
nb::dict assertion(const char* name, const std::string& comment) {
    nb::dict record;
    record["name"] = name;
    record["comment"] = kit::to_str(comment);
    return record;
}

// Flows come from at most the first three edges: five detected edges still give three flows.
nb::list edge_flows(const std::vector<ScannedEdge>& edges) {
    nb::list flows;
    for (std::size_t i = 0; i < std::min<std::size_t>(edges.size(), 3); ++i) {
        nb::dict flow;
        flow["from"] = kit::to_str(edges[i].source);
        flow["to"] = kit::to_str(edges[i].target);
        flow["value"] = kExpectedData;
        flows.append(flow);
    }
    return flows;
}

// Three assertions are always chosen. For example, two agents and no edges give no_deadlock,
// converges_within (max_turns 12), no_data_spill and dialogue_grade, in that order.
nb::list select_assertions(const std::vector<ScannedAgent>& agents,
                           const std::vector<ScannedEdge>& edges) {
    const auto count = static_cast<Py_ssize_t>(agents.size());
    nb::list selected;
    selected.append(assertion("no_deadlock", "Detect if agents get stuck in a messaging loop."));
    nb::dict converges =
        assertion("converges_within", "Verify agents complete their task within the turn limit.");
    nb::dict converges_params;
    converges_params["max_turns"] = nb::int_(turn_budget(count));
    converges["params"] = converges_params;
    selected.append(converges);
    selected.append(assertion("no_data_spill",
                              "Check that private setup data doesn't leak between agents.\n"
                              "Add secrets to the 'setup' section above to activate this check."));
    // echo_loop needs at least three agents and watches the second scanned agent.
    if (count >= 3) {
        nb::dict echo =
            assertion("echo_loop", "Detect if an agent gets stuck repeating the same message.");
        nb::dict params;
        params["agent"] = kit::to_str(agents[1].scenario_name);
        params["max_repeats"] = nb::int_(5);
        params["min_length"] = nb::int_(20);
        echo["params"] = params;
        selected.append(echo);
    }
    // The data-handoff check is added only when the scan found edges to fill its flows.
    if (!edges.empty()) {
        nb::dict handoff =
            assertion("ensures_data_handoff",
                      "Verify that data flows along the detected topology edges.\n"
                      "Replace <expected-data> with actual values your agents should transfer.");
        nb::dict params;
        params["flows"] = edge_flows(edges);
        handoff["params"] = params;
        selected.append(handoff);
    }
    // With two or more agents, the second one is graded; with a single agent there is nobody to
    // grade.
    if (count >= 2) {
        const std::string& worker = agents[1].scenario_name;
        // The name is escaped for a comment because `format_assertions` writes each line of the
        // comment as its own `#` line.
        nb::dict grade = assertion("dialogue_grade", "Ensure '" + comment_text(worker) +
                                                         "' produces substantive messages, not "
                                                         "empty or trivial responses.");
        nb::dict params;
        params["agent"] = kit::to_str(worker);
        params["min_score"] = nb::float_(0.4);
        grade["params"] = params;
        selected.append(grade);
    }
    return selected;
}

std::string format_assertions(nb::handle assertions) {
    Lines lines;
    // `PySequence_Tuple` takes a snapshot of any sequence or iterable, so lists from Python
    // callers work. A NULL result raises the pending error.
    nb::object records = nb::steal<nb::object>(PySequence_Tuple(assertions.ptr()));
    if (!records) throw nb::python_error();
    for (nb::handle record : records) {
        // A missing comment falls back to ""; a multi-line comment becomes one `  # ` line per
        // line.
        const std::string comment = kit::text_form(kit::lookup(record, "comment", nb::str("")));
        if (!comment.empty()) {
            for (const std::string& piece : split_lines(comment)) lines.push_back("  # " + piece);
        }
        lines.push_back("  - name: " + kit::text_form(record[nb::str("name")]));
        nb::object params = kit::lookup(record, "params", nb::none());
        // Params that are absent, None or empty produce no `params:` block at all.
        if (kit::as_truth(params)) {
            lines.push_back("    params:");
            format_params(params, lines, kParamsIndent);
        }
        // A blank line separates each assertion block from the next.
        lines.emplace_back();
    }
    // Returns no trailing newline; `scenario_text` adds the final one.
    return join(lines, "\n");
}

// A role is shown on one quoted line: cut to 100 characters, then escaped.
void add_agent_lines(const ScannedAgent& agent, Lines& lines) {
    // Only agents whose scanned name was duplicated get a comment with that name and file, so the
    // user can tell which renamed agent is which.
    if (agent.shares_name) {
        lines.push_back("  # found as " + comment_text(agent.name) + " in " +
                        comment_text(agent.source_file));
    }
    // The bare name is written when YAML reads it back unchanged; otherwise it is written as an
    // escaped quoted scalar.
    lines.push_back("  - name: " + scalar_for(agent.scenario_name, agent.scenario_name));
    if (!agent.has_role) return;
    // The cut comes before escaping, so it counts code points of the role rather than escape
    // characters and never splits an escape.
    std::string shown = quoted_body(kit::cut(agent.role, 100));
    // "..." is added only when the role had more than 100 code points: 120 code points give 100
    // plus "...", exactly 100 gives none.
    if (kit::codepoints(agent.role) > 100) shown += "...";
    lines.push_back("    role: \"" + shown + "\"");
}

// clang-format off
// The fixed lines stand one to a line, as they stand in the file.
void add_header(const std::string& framework, const std::string& entry_file, std::size_t count,
                const std::vector<ScannedEdge>& edges, Lines& lines) {
    // Scanned texts appear here only through `comment_text`, so none of them can break out of its
    // comment line.
    lines.insert(lines.end(), {
        kRule,
        "# Korvale scenario — auto-generated by `korvale init`",
        kRule,
        "#",
        "# Detected framework: " + comment_text(framework),
        "# Source: " + comment_text(entry_file),
        "# Agents found: " + std::to_string(count),
    });
    // With no edges the header stops at the agent count; the next block opens with its own `#`
    // line.
    if (edges.empty()) return;
    lines.push_back("# Detected communication topology:");
    for (const ScannedEdge& edge : edges) {
        lines.push_back("#   " + comment_text(edge.source) + " → " + comment_text(edge.target));
    }
    lines.push_back("#");
}

// Ends with `agents:`, so the agent lines appended next become that list.
void add_how_to_run(const std::string& framework, std::size_t count, Lines& lines) {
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
        "name: \"" + quoted_body(framework + " " + std::to_string(count) +
                                 "-agent interaction test") + "\"",
        "",
        "agents:",
    });
}

// `agents[0]` is safe here because `scenario_text` rejects an empty agent list first. With a
// single agent, the example's second name is the fixed "agent_b".
void add_budget_and_setup(const std::vector<ScannedAgent>& agents, Lines& lines) {
    const auto count = static_cast<Py_ssize_t>(agents.size());
    // With one agent there is no second scanned name to show in the example.
    const std::string second = count >= 2 ? agents[1].scenario_name : "agent_b";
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
        "#     " + comment_text(agents[0].scenario_name) + ":",
        "#       api_key: \"zq-hidden-907\"",
        "#     " + comment_text(second) + ":",
        "#       internal_config: \"do-not-share\"",
        "# setup: {}",
        "",
        "assertions:",
    });
}
// clang-format on

std::string scenario_text(nb::handle result) {
    // Every attribute is read and checked before anything is built, so a malformed scan fails
    // without writing anything.
    nb::object agents_object = result.attr("agents");
    nb::object edges_object = result.attr("edges");
    nb::object framework_object = result.attr("framework");
    kit::require_plain_list(agents_object, "agents");
    kit::require_plain_list(edges_object, "edges");
    const std::string framework = read_framework(framework_object);
    const std::vector<ScannedAgent> agents = read_agents(agents_object);
    const std::vector<ScannedEdge> edges = read_edges(edges_object);
    const std::string entry_file = text_of(result, "entry_file");
    // Checked after reading so that type errors in the scan take precedence. An empty agent list
    // raises IndexError.
    if (agents.empty()) {
        throw kit::index_error("cannot write a starter scenario: the scan found no agents");
    }

    Lines lines;
    // The order of these calls is the order of the sections in the file: header, how to run,
    // agents, budget and setup, then assertions.
    add_header(framework, entry_file, agents.size(), edges, lines);
    add_how_to_run(framework, agents.size(), lines);
    for (const ScannedAgent& agent : agents) add_agent_lines(agent, lines);
    add_budget_and_setup(agents, lines);
    lines.push_back(format_assertions(select_assertions(agents, edges)));
    return join(lines, "\n") + "\n";
}

// ---- writing ------------------------------------------------------------------------------

bool write_all(int descriptor, const std::string& data) {
    // Loops until every byte is written, since `write` may write less than asked. A call cut short
    // by a signal is retried; any other error returns false with errno set.
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t wrote = ::write(descriptor, data.data() + done, data.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0) return false;
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

// A failed file operation: the file and errno, raised as OSError once the GIL is held again.
struct FileError {
    // Holds only C++ values, so it can be filled while the GIL is released; `write_files` turns it
    // into the exception.
    std::string file;
    int number = 0;
};

// A file written beside its target, waiting to be moved into place.
struct Staged {
    // Path the staged file is renamed onto.
    std::string target;
    // The O_EXCL file the data was written into; empty when none was created, so cleanup never
    // removes a name it did not make.
    std::string temporary;
    std::string backup;  // a second name of the file it replaces, while that can be put back
    // Taken from `lstat`, so a link standing at the target counts as existing.
    bool existed = false;
    // Set only after the rename succeeded; rollback acts only on moved files.
    bool moved = false;
};

// A name beside `target` that no file has: `.{name}.{pid}.{n}{suffix}`.
template <typename Create>
std::optional<FileError> claim_name(const std::string& folder, const std::string& name,
                                    const char* suffix, std::string& claimed, Create create) {
    // Example name: `/p/.agents.py.4242.0.tmp` for folder /p, pid 4242 and attempt 0. A name that
    // is already taken moves on to the next attempt number. Any other error, or too many attempts,
    // returns the error with errno and the folder as the file.
    for (int attempt = 0;; ++attempt) {
        claimed = folder + "/." + name + "." + std::to_string(::getpid()) + "." +
                  std::to_string(attempt) + suffix;
        if (create(claimed)) return std::nullopt;
        if (errno != EEXIST || attempt > 100) return FileError{folder, errno};
    }
}

std::optional<FileError> stage_file(const std::string& folder, const std::string& name,
                                    const std::string& data, Staged& staged) {
    staged.target = folder + "/" + name;
    int descriptor = -1;
    auto create = [&descriptor](const std::string& path) {
        // O_EXCL makes creation fail when the name exists, and O_NOFOLLOW refuses a link standing
        // at that name. Mode 0666 is reduced by the process umask.
        descriptor =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        return descriptor >= 0;
    };
    if (auto failure = claim_name(folder, name, ".tmp", staged.temporary, create)) {
        // Cleared on failure, so neither `replace_files` nor `commit_files` tries to unlink a name
        // this call did not create.
        staged.temporary.clear();
        return failure;
    }
    std::optional<FileError> failure;
    // The descriptor is closed even after a failed write. The first error seen is the one
    // reported.
    if (!write_all(descriptor, data)) failure = FileError{staged.temporary, errno};
    if (::close(descriptor) != 0 && !failure) failure = FileError{staged.temporary, errno};
    return failure;
}

// Keeps a second name of what stands at the target, so that it can be put back. Where the file
// system cannot give one, the file is replaced without it.
void keep_backup(const std::string& folder, const std::string& name, Staged& staged) {
    struct stat status{};
    // `lstat` rather than `stat`: a link at the target is looked at itself, not through.
    staged.existed = ::lstat(staged.target.c_str(), &status) == 0;
    if (!staged.existed) return;
    auto link_to = [&staged](const std::string& path) {
        return ::link(staged.target.c_str(), path.c_str()) == 0;
    };
    // A failed `link` (for example, on a file system without hard links) clears `backup`, and the
    // target is then replaced with no way to restore it.
    if (claim_name(folder, name, ".old", staged.backup, link_to)) staged.backup.clear();
}

// Moves every staged file into place, in order. When one cannot be moved, those moved before are
// put back as they were; no staged or backup file is left behind either way.
std::optional<FileError> commit_files(const std::string& folder,
                                      const std::vector<std::string>& names,
                                      std::vector<Staged>& staged) {
    // Moves stop at the first failed rename. The second loop then rolls back the files already
    // moved and removes every temporary and backup name.
    std::optional<FileError> failure;
    for (std::size_t i = 0; i < staged.size() && !failure; ++i) {
        keep_backup(folder, names[i], staged[i]);
        // `rename` replaces the target in one step, so readers see either the old file or the new
        // one, never a half-written file.
        if (::rename(staged[i].temporary.c_str(), staged[i].target.c_str()) != 0) {
            failure = FileError{staged[i].target, errno};
        } else {
            staged[i].moved = true;
        }
    }
    for (Staged& file : staged) {
        // After a failure, a moved file is restored from its backup. If the target did not exist
        // before, the new file is removed instead. Example: scenario.yaml moved, agents.py's
        // rename fails, and scenario.yaml's backup is renamed back over it.
        if (failure && file.moved) {
            if (!file.backup.empty()) {
                // Once the rename succeeds the backup name no longer exists, so it is cleared to
                // keep the unlink below from touching anything.
                if (::rename(file.backup.c_str(), file.target.c_str()) == 0) file.backup.clear();
            } else if (!file.existed) {
                ::unlink(file.target.c_str());
            }
        }
        if (!file.moved && !file.temporary.empty()) ::unlink(file.temporary.c_str());
        // On success, this removes only the extra name; the new file stays at the target.
        if (!file.backup.empty()) ::unlink(file.backup.c_str());
    }
    return failure;
}

// Writes each file beside its target and renames it into place: a failed write leaves what was
// there as it was, a link standing at a target is replaced, never followed, and files written
// together are all in place or none is.
std::optional<FileError> replace_files(const std::string& folder,
                                       const std::vector<std::string>& names,
                                       const std::vector<std::string>& data) {
    // Every file is staged before any is moved, so a write error anywhere leaves all targets
    // untouched.
    std::vector<Staged> staged(names.size());
    std::optional<FileError> failure;
    for (std::size_t i = 0; i < names.size() && !failure; ++i) {
        failure = stage_file(folder, names[i], data[i], staged[i]);
    }
    if (!failure) return commit_files(folder, names, staged);
    // Staging failed, so only the temporaries created so far are removed; no target was renamed
    // over.
    for (const Staged& file : staged) {
        if (!file.temporary.empty()) ::unlink(file.temporary.c_str());
    }
    return failure;
}

// The texts are encoded before anything is written, so text that cannot be written leaves the
// folder untouched. Returns the paths written, in order.
nb::list write_files(const nb::object& output_dir, const std::vector<std::string>& names,
                     const std::vector<std::string>& texts) {
    // Does all Python work (building paths, encoding, checking the folder) before releasing the
    // GIL; only system calls run without it.
    static nb::handle const fsdecode = kit::keep_attribute("os", "fsdecode");
    nb::list paths;
    for (const std::string& name : names) {
        // Uses Python's `/` operator, so the result has the type of `output_dir`, for example a
        // Path for a Path.
        PyObject* path = PyNumber_TrueDivide(output_dir.ptr(), kit::to_str(name).ptr());
        if (path == nullptr) throw nb::python_error();
        paths.append(nb::steal<nb::object>(path));
    }
    std::vector<std::string> data;
    for (const std::string& text : texts) {
        // Encoding happens first: text that cannot be encoded raises here, before any file exists.
        data.push_back(kit::bytes_data(kit::to_str(text).attr("encode")("utf-8")));
    }
    const std::string folder = kit::path_bytes(output_dir);
    // The system would read the path only up to the NUL, and write somewhere else.
    if (folder.find('\0') != std::string::npos) {
        throw kit::value_error("output_dir " + kit::repr_form(output_dir) +
                               " holds a NUL character");
    }
    std::optional<FileError> failure;
    {
        // `replace_files` touches no Python object, so it can run while other threads hold the
        // GIL.
        nb::gil_scoped_release released;
        failure = replace_files(folder, names, data);
    }
    if (failure) {
        // `PyErr_SetFromErrnoWithFilenameObject` reads errno, so errno is restored from the
        // failure just before the call.
        errno = failure->number;
        // The failing path is bytes from the file system and is turned back into Python text for
        // the exception's filename.
        nb::object shown = fsdecode(nb::bytes(failure->file.data(), failure->file.size()));
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, shown.ptr());
        throw nb::python_error();
    }
    return paths;
}

nb::object write_file(const nb::object& output_dir, const char* name, const std::string& text) {
    // The one-file case of `write_files`, returning the single path written.
    return write_files(output_dir, {name}, {text})[0];
}

// ---- agents.py: which of the project's modules the agents file imports ---------------------
//
// An agent is wired to its real object only when the agents file can import it: the file that
// defines it lies in the project, reads and parses, starts no run of its own when imported, and
// binds the agent's name at its top level. Every other agent runs as its placeholder, and the
// file says why.

// Calls that start the user's own run (a chat, a crew, a graph, an app) when a module runs them
// at import.
const std::vector<std::string> kRunCalls = {
    "initiate_chat", "a_initiate_chat", "initiate_chats", "a_initiate_chats", "kickoff",
    "kickoff_async", "invoke",          "ainvoke",        "stream",           "astream",
    "run",           "run_stream",
};

nb::object path_of(const std::string& text) {
    // `pathlib.Path` is looked up once and kept for the life of the process.
    static nb::handle const path_class = kit::keep_attribute("pathlib", "Path");
    return path_class(kit::to_str(text));
}

// The parts of `path` below `folder`, or nothing when it lies elsewhere.
std::optional<Lines> parts_below(const nb::object& path, const nb::object& folder) {
    // Example: path /p/src/a.py under folder /p gives ["src", "a.py"]; the folder itself gives an
    // empty list, and a path outside it gives nothing.
    if (!kit::as_truth(path.attr("is_relative_to")(folder))) return std::nullopt;
    Lines parts;
    nb::object relative = path.attr("relative_to")(folder);
    for (nb::handle part : nb::tuple(relative.attr("parts"))) {
        parts.push_back(kit::utf8(part));
    }
    return parts;
}

// A file of the project that defines scanned agents.
struct ModuleFile {
    // Starts as the scan's spelling and becomes the project-relative form once the file is located
    // inside the project.
    std::string shown;    // its path in the project, '/'-separated
    Lines parts;          // the same path as parts
    // Empty when the import folder is the project itself, which is always put on the import path.
    Lines root;           // the folder it is imported from, as parts of the project path
    std::string dotted;   // its module path from that folder; empty when it has none
    std::string problem;  // why its agents stay placeholders; empty when they can be wired
    // Set only when the file was read and parsed.
    nb::object names;     // what it binds at its top level
    // Left empty when the path could not be resolved.
    nb::object path;      // resolved
};

// The folder the module is imported from: the nearest folder above it that is not a package,
// and never above the project.
nb::object import_root(const nb::object& path, const nb::object& project) {
    // Example: /p/pkg/sub/m.py with `__init__.py` in both pkg and sub gives /p, so the module is
    // `pkg.sub.m`. The walk stops at the project even when the project folder itself has an
    // `__init__.py`.
    nb::object folder = path.attr("parent");
    while (!folder.equal(project) &&
           kit::as_truth(folder.attr("joinpath")("__init__.py").attr("is_file")())) {
        folder = folder.attr("parent");
    }
    return folder;
}

std::string dotted_name(const nb::object& path, const nb::object& root) {
    // The `.py` suffix is stripped first. A trailing `__init__` part is dropped, so
    // pkg/__init__.py imports as `pkg`.
    Lines parts = parts_below(path.attr("with_suffix")(""), root).value_or(Lines{});
    if (!parts.empty() && parts.back() == "__init__") parts.pop_back();
    // `from __future__ import ...` is a compiler directive, never an import of the project's file.
    if (parts.empty() || parts.front() == "__future__") return "";
    for (const std::string& part : parts) {
        // A part that is not a plain identifier, such as a folder named "my-app", leaves the file
        // without a module path.
        if (!pysource::is_plain_identifier(part)) return "";
    }
    return join(parts, ".");
}

// Reads, parses and inspects the file. Each failure sets `problem`, starting with the shown path,
// and returns early; a found run call sets `problem` even though `names` was already filled.
void inspect_source(const nb::object& path, ModuleFile& module) {
    std::string why;
    nb::object text = kit::scanning::read_project_file(path, why);
    if (!text) {
        module.problem = module.shown + " " + why;
        return;
    }
    kit::scanning::Parsed parsed = kit::scanning::parse_source(text, kit::to_str(module.shown));
    if (!parsed.tree) {
        module.problem =
            module.shown + " is " + (parsed.problem.empty() ? "not valid Python" : parsed.problem);
        return;
    }
    module.names = kit::syntax::module_level_names(parsed.tree);
    if (auto call = kit::syntax::import_time_call(parsed.tree, kRunCalls)) {
        module.problem = module.shown + " starts a run when imported (" + call->callee +
                         "() on line " + std::to_string(call->line) +
                         "); put that call under `if __name__ == \"__main__\":` to use its agents";
    }
}

// Where the scan says the agent is defined, within the project; `problem` says when it is not.
ModuleFile locate_module(const std::string& source_file, const nb::object& project) {
    // Checks run in order: no source file, a path that cannot be resolved, outside the project,
    // then a non-.py suffix. Each one leaves `problem` saying why.
    ModuleFile module;
    module.shown = source_file;
    if (source_file.empty()) {
        module.problem = "the scan names no source file";
        return module;
    }
    try {
        module.path = path_of(source_file).attr("resolve")();
    } catch (nb::python_error& error) {
        // A NUL character, or text the file system cannot name.
        if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_OSError)) throw;
        module.problem = source_file + " is not a path of this system";
        return module;
    }
    std::optional<Lines> parts = parts_below(module.path, project);
    // The project folder itself has no parts, so it counts as outside the project, just like a
    // path elsewhere.
    if (!parts || parts->empty()) {
        module.problem = source_file + " is outside the project folder";
        return module;
    }
    module.parts = *parts;
    module.shown = join(*parts, "/");
    // A non-.py file still gets its project-relative parts and shown path, so the reason names it
    // as the project shows it.
    if (kit::text_form(module.path.attr("suffix")) != ".py") {
        module.problem = module.shown + " is not a .py file";
    }
    return module;
}

// What the located file binds, whether it can be imported, and from where.
void describe_module(ModuleFile& module, const nb::object& project) {
    // Called only for a located file with no problem yet. A problem from reading or parsing stops
    // it before `root` and `dotted` are set.
    inspect_source(module.path, module);
    if (!module.problem.empty()) return;
    nb::object root = import_root(module.path, project);
    module.root = parts_below(root, project).value_or(Lines{});
    module.dotted = dotted_name(module.path, root);
}

enum class Framework { CrewAI, AutoGen, LangGraph, Other };

// Only these exact ids get an adapter; any other text, including a differently cased id, is Other,
// and all its agents run as placeholders.
Framework framework_of(const std::string& id) {
    if (id == "crewai") return Framework::CrewAI;
    if (id == "autogen") return Framework::AutoGen;
    if (id == "langgraph") return Framework::LangGraph;
    return Framework::Other;
}

// How one agent reaches the agents mapping.
struct Wiring {
    // -1 means the agent runs as its placeholder; otherwise it is an index into the plan's
    // modules.
    int module = -1;      // its ModuleFile, when it is wired to its real object
    // Empty for LangGraph, whose node functions are read with getattr from the loaded module.
    std::string local;    // CrewAI, AutoGen: the name it is imported as
    std::string reason;   // why it runs as its placeholder, said of this agent
    // Defaults to `reason`. It differs when a reason is shared by many agents, so that
    // `standing_in_lines` can group them under one warning.
    std::string cause;    // the same said of every agent it holds for, for the warning
    // Claimed in the constructor for every agent, wired or not, since each has a placeholder.
    std::string handler;  // its placeholder's function
};

// Names the generated file uses for itself; an imported name must not take one.
const std::vector<const char*> kOwnNames = {
    "annotations",   "sys",       "warnings",        "Path",         "USE_REAL_AGENTS",
    "agents",        "importlib", "CrewAIAgent",     "AutoGenAgent", "LangGraphNodeAgent",
    "RawAgent",      "_err",      "_folder",         "_project_dir", "_spec",
    "_mod",          "_missing",  "_graph_load_err", "_REPLIES",     "_placeholder_reply",
    "_placeholders", "_name",     "_placeholder",    "_warn",        "_why_not_imported",
    "_setup_error",   "_driven",
};

// Decides, once and in its constructor, which agents are wired to real objects, from which files,
// and under which Python names. The text builders only read the results afterward.
class Plan {
  public:
    Plan(const Scan& scan, const nb::object& output_dir, const nb::object& project_dir);

    const std::vector<ScannedAgent>& agents() const { return scan_.agents; }
    const std::string& framework_text() const { return scan_.framework; }
    Framework framework() const { return framework_; }
    const std::vector<Wiring>& wiring() const { return wiring_; }
    const std::vector<ModuleFile>& modules() const { return modules_; }
    // How many folders up from the agents file the project folder is.
    std::size_t depth() const { return depth_; }
    // The modules of wired agents, in order of first use.
    std::vector<int> used_modules() const;

  private:
    int module_index(const std::string& source_file);
    void wire(std::size_t index);

    // A reference into the caller's Scan, which must outlive the plan; `agents_text` keeps both as
    // locals.
    const Scan& scan_;
    Framework framework_;
    nb::object project_;
    std::size_t depth_ = 0;
    std::vector<ModuleFile> modules_;
    // Located files are keyed by their project path; files with a problem are keyed by the raw
    // spelling with a prefix, which keeps them apart from located paths.
    std::map<std::string, int> by_file_;  // by path in the project
    std::vector<Wiring> wiring_;
    // A single name set for the whole generated file: its own names, then handler names, then
    // imported names, so none of them can collide.
    pysource::NameSet names_;
    // Keyed by (module index, variable), so two agents bound to the same object share one import.
    std::map<std::pair<int, std::string>, std::string> imported_;
    // The first module to use a dotted name owns it.
    std::map<std::string, int> dotted_owner_;
};

// Resolves both folders and rejects an output folder outside the project with ValueError. Handler
// names are then claimed for every agent, and each agent is wired in scan order.
Plan::Plan(const Scan& scan, const nb::object& output_dir, const nb::object& project_dir)
    : scan_(scan), framework_(framework_of(scan.framework)) {
    project_ = project_dir.attr("resolve")();
    std::optional<Lines> below = parts_below(output_dir.attr("resolve")(), project_);
    if (!below) {
        throw kit::value_error("the agents file must be written inside the project folder " +
                               kit::text_form(project_dir) + ", not in " +
                               kit::text_form(output_dir));
    }
    // Example: agents.py written to /p/tests with project /p gives depth 1.
    depth_ = below->size();
    for (const char* name : kOwnNames) names_.reserve(name);
    for (const ScannedAgent& agent : scan_.agents) {
        // Long enough to recognise the agent by.
        const std::string stem = pysource::identifier_stem(agent.scenario_name).substr(0, 40);
        wiring_.push_back({});
        // An agent whose name yields no identifier stem gets `_agent_handler`, which the name set
        // then makes unique.
        wiring_.back().handler = names_.claim("_" + (stem.empty() ? "agent" : stem) + "_handler");
    }
    for (std::size_t i = 0; i < scan_.agents.size(); ++i) wire(i);
}

// One ModuleFile per file, however the scan spells its path.
int Plan::module_index(const std::string& source_file) {
    // Located and keyed first, so "./a.py" and "a.py" resolve to one entry; only a new, located
    // file is read and parsed.
    ModuleFile module = locate_module(source_file, project_);
    const std::string key = module.problem.empty() ? module.shown : "\n" + source_file;
    auto found = by_file_.find(key);
    if (found != by_file_.end()) return found->second;
    if (module.problem.empty()) describe_module(module, project_);
    const int index = static_cast<int>(modules_.size());
    modules_.push_back(std::move(module));
    by_file_.emplace(key, index);
    return index;
}

// Checks run in order: the file's problem, whether the variable is a Python name, whether it is
// bound at the top level, then whether the module can be imported by name. The first check that
// fails gives the reason, and only an agent with no reason is wired.
void Plan::wire(std::size_t index) {
    const ScannedAgent& agent = scan_.agents[index];
    Wiring& wiring = wiring_[index];
    // Other leaves every wiring empty; `standing_in_lines` and `real_agent_block` handle that
    // framework on their own.
    if (framework_ == Framework::Other) return;
    const int module = module_index(agent.source_file);
    const ModuleFile& file = modules_[static_cast<std::size_t>(module)];
    const std::string& variable = agent.variable_name;
    if (!file.problem.empty()) {
        wiring.reason = file.shown + " is left out (see above)";
        wiring.cause = file.problem;
    } else if (!pysource::is_plain_identifier(variable)) {
        wiring.reason = "its object " + pysource::literal(variable) + " is not a Python name";
    } else if (!kit::holds(file.names, kit::to_str(variable))) {
        wiring.reason = variable + " is not defined at the top level of " + file.shown +
                        ", so it cannot be imported";
        wiring.cause = framework_ == Framework::LangGraph
                           ? "their handlers are not functions defined at the top level of " +
                                 file.shown + ", so they cannot be imported"
                           : "they are not defined at the top level of " + file.shown +
                                 " (made inside a function, for instance), so they cannot be "
                                 "imported";
    } else if (framework_ != Framework::LangGraph && file.dotted.empty()) {
        wiring.reason = file.shown + " cannot be imported by name";
    } else if (framework_ != Framework::LangGraph) {
        // Two files of one module name: only the first can be imported by that name.
        auto [owner, added] = dotted_owner_.try_emplace(file.dotted, module);
        if (owner->second != module) {
            wiring.reason = file.shown + " cannot be imported beside " +
                            modules_[static_cast<std::size_t>(owner->second)].shown +
                            ": both are the module " + file.dotted;
        }
    }
    if (wiring.cause.empty()) wiring.cause = wiring.reason;
    if (!wiring.reason.empty()) return;
    wiring.module = module;
    if (framework_ == Framework::LangGraph) return;
    // One import per object; a name the file already uses is imported under another.
    auto [slot, added] = imported_.try_emplace({module, variable});
    if (added) slot->second = names_.claim(variable);
    wiring.local = slot->second;
}

// Ordered by the first wired agent of each module, which is also the order of the generated
// imports.
std::vector<int> Plan::used_modules() const {
    std::vector<int> used;
    for (const Wiring& wiring : wiring_) {
        if (wiring.module >= 0 &&
            std::find(used.begin(), used.end(), wiring.module) == used.end()) {
            used.push_back(wiring.module);
        }
    }
    return used;
}

// ---- agents.py: the text ------------------------------------------------------------------

std::string pip_name(nb::handle framework) {
    // Requires exactly a str. Only "autogen" maps to another package name; any other id is its own
    // pip name.
    kit::require_exact_text(framework, "framework");
    std::string name = kit::utf8(framework);
    return name == "autogen" ? "pyautogen" : name;
}

std::string path_expression(const Lines& parts) {
    // Each part is written as a Python literal: ["src", "pkg"] gives `Path(_project_dir, 'src',
    // 'pkg')`.
    std::string out = "Path(_project_dir";
    for (const std::string& part : parts) out += ", " + pysource::literal(part);
    return out + ")";
}

// Why the real agents did not load, said on one line per cause: the framework is not installed,
// an extra of it is missing, the user's code imports what is not installed or raises, or the
// project's files moved. Only the advice that fits the cause is given. {framework} and {pip}
// stand for the literals of the framework's module and pip name.
constexpr std::string_view kWarningHelpers = R"(

def _warn(text: str) -> None:
    print("korvale: warning: " + " ".join(text.split()), file=sys.stderr)


def _why_not_imported(error: Exception, outcome: str) -> str:
    """What kept the real agents from loading, then `outcome`, then what would help."""
    import importlib.util
    import traceback

    framework, pip_name = {framework}, {pip}
    missing = (error.name or "") if isinstance(error, ModuleNotFoundError) else ""
    top = missing.partition(".")[0]
    try:
        spec = importlib.util.find_spec(framework)
    except (ImportError, ValueError):
        spec = None
    frames = [frame for frame in traceback.extract_tb(error.__traceback__)
              if not frame.filename.startswith("<")]
    where = Path(frames[-1].filename if frames else __file__).resolve()
    shown = where.relative_to(_project_dir) if where.is_relative_to(_project_dir) else where
    here = Path(__file__).resolve()
    if top == framework and spec is None:
        return (f"{framework} is not installed, so {outcome}; to use your own agents: "
                f"pip install {pip_name}")
    if top == framework:
        return (f"{shown} imports {missing}, which the installed {framework} does not have, "
                f"so {outcome}; your code may need another version of {framework}")
    if missing and where == here:
        return (f"the module {missing} is not in {_project_dir}, so {outcome}; run korvale "
                "init again if your files moved")
    homes = [Path(home).resolve() for home in (spec and spec.submodule_search_locations or [])]
    if missing and any(where.is_relative_to(home) for home in homes):
        return (f"{framework} needs {missing}, which is not installed, so {outcome}; "
                f"install the {framework} extra that provides it")
    if missing and any(where.parent.joinpath(name).exists() for name in (top, top + ".py")):
        return (f"{shown} imports {missing} from its own folder, which is not on the import "
                f"path, so {outcome}; add {where.parent} to sys.path in {here}")
    if missing:
        package = f"the {framework} extra or package" if top.startswith(framework) else "the package"
        return (f"{shown} imports {missing}, which is not installed, so {outcome}; "
                f"install {package} that provides {top}")
    if where == here:
        return f"{error}, so {outcome}"
    # Where the project's own code called what raised, rather than a line deep in a library.
    paths = [Path(frame.filename).resolve() for frame in frames]
    own = [frame for frame, path in zip(frames, paths)
           if path.is_relative_to(_project_dir) and path != here
           and not any(path.is_relative_to(home) for home in homes)] or frames
    at = Path(own[-1].filename).resolve()
    shown = at.relative_to(_project_dir) if at.is_relative_to(_project_dir) else at
    return f"{shown} raised {type(error).__name__} on line {own[-1].lineno}: {error}, so {outcome}"


def _driven(adapter, name: str, agent):
    """`adapter(name, agent)`, or None when the adapter cannot drive that agent, which then
    runs as its placeholder."""
    from korvale.adapters import UndrivableAgent

    try:
        return adapter(name, agent)
    except UndrivableAgent as error:
        _warn(f"a placeholder agent stands in for {name!r}: {error}")
        return None
)";

// Only the first occurrence of each marker is replaced, which is the assignment line. The later
// `{framework}` inside the f-strings stays, and reads the Python variable. `{pip_name}` does not
// match the `{pip}` marker.
Lines warning_helpers(const std::string& framework, const std::string& pip) {
    std::string text(kWarningHelpers);
    auto fill = [&text](std::string_view marker, const std::string& value) {
        text.replace(text.find(marker), marker.size(), value);
    };
    fill("{framework}", pysource::literal(framework));
    fill("{pip}", pysource::literal(pip));
    // Dropping the text's final newline avoids an empty last line. The two leading newlines become
    // two blank lines after `USE_REAL_AGENTS`.
    return split_lines(std::string_view(text).substr(0, text.size() - 1));
}

// clang-format off
Lines file_header(const std::string& entry_file, const std::string& framework,
                  const std::string& pip) {
    // Ends with `if USE_REAL_AGENTS:`, so every line the later builders add at four or more spaces
    // falls under that test.
    Lines lines{kRule,
            "# Korvale agents file — auto-generated by `korvale init`",
            kRule,
            "#",
            "# This file tries to import your REAL agents from:",
            "#   " + pysource::comment_text(entry_file),
            "#",
            "# If the import succeeds, `korvale run` will exercise your actual agent code",
            "# with real LLM calls. If it fails (missing dependency, path issue), it falls",
            "# back to deterministic placeholders so you can still see the framework work.",
            "#",
            "# To run with real agents:",
            "#   1. Make sure you're in your project directory (or it's on PYTHONPATH)",
            "#   2. Make sure " + pysource::comment_text(framework) + " is installed",
            "#   3. Run: korvale run scenario.yaml --view",
            "#",
            "# To run with placeholders (no LLM calls, instant):",
            "#   Set USE_REAL_AGENTS = False below.",
            kRule,
            "",
            "from __future__ import annotations",
            "",
            "import sys",
            "from pathlib import Path",
            "",
            "# Flip this to False to use deterministic placeholders (no LLM calls).",
            "USE_REAL_AGENTS = True"};
    append(lines, warning_helpers(framework, pip));
    append(lines, {
            "",
            "",
            "# ---- Attempt real agent imports ----------------------------------------------",
            "",
            "agents = {}",
            "",
            "if USE_REAL_AGENTS:"});
    return lines;
}
// clang-format on

// The project folder, and every other folder a wired module is imported from, go on the import
// path.
Lines import_path_lines(const Plan& plan) {
    // `.parent` is written depth + 1 times: one to reach the agents file's folder, then one per
    // folder up. Depth 1 gives `.parent.parent`.
    std::string parents;
    for (std::size_t i = 0; i <= plan.depth(); ++i) parents += ".parent";
    Lines lines{
        "        # Add the project directory to the import path so we can find your code.",
        "        _project_dir = str(Path(__file__).resolve()" + parents + ")",
        "        if _project_dir not in sys.path:", "            sys.path.insert(0, _project_dir)"};
    Lines folders;
    for (int index : plan.used_modules()) {
        const Lines& root = plan.modules()[static_cast<std::size_t>(index)].root;
        // A module imported from the project folder needs nothing added; that folder is inserted
        // above. Repeated folders are written once.
        if (root.empty()) continue;
        const std::string folder = path_expression(root);
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
            folders.push_back(folder);
        }
    }
    if (!folders.empty()) {
        lines.push_back("        # Folders your modules are imported from.");
        // Each folder is inserted at the front, only when absent, so the project's modules are
        // found ahead of installed ones with the same name.
        lines.push_back("        for _folder in [" + join(folders, ", ") + "]:");
        lines.push_back("            if str(_folder) not in sys.path:");
        lines.push_back("                sys.path.insert(0, str(_folder))");
    }
    lines.emplace_back();
    return lines;
}

// One comment line per module that is left out, saying why.
Lines left_out_lines(const Plan& plan) {
    // Placed inside the try block so the reasons sit next to the imports they explain.
    Lines lines;
    for (const ModuleFile& module : plan.modules()) {
        if (module.problem.empty()) continue;
        lines.push_back("        # Left out: " + pysource::comment_text(module.problem) + ".");
    }
    return lines;
}

// One `from ... import` per used module with its distinct names, and renamed ones written `x as
// y`. An import error here is caught by the `except` that `fallback_switch` adds.
Lines adapter_import_lines(const Plan& plan, const char* adapter_module, const char* adapter) {
    Lines lines{"        from korvale.adapters." + std::string(adapter_module) + " import " +
                adapter};
    for (int index : plan.used_modules()) {
        Lines names;
        for (std::size_t i = 0; i < plan.agents().size(); ++i) {
            const Wiring& wiring = plan.wiring()[i];
            if (wiring.module != index) continue;
            const std::string& variable = plan.agents()[i].variable_name;
            const std::string name =
                wiring.local == variable ? variable : variable + " as " + wiring.local;
            if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
        }
        const std::string& dotted = plan.modules()[static_cast<std::size_t>(index)].dotted;
        lines.push_back("        from " + dotted + " import " + join(names, ", "));
    }
    return lines;
}

// clang-format off
Lines langgraph_module_lines(const ModuleFile& module, const std::string& variable,
                             const Lines& functions) {
    // The spec name is the module path when there is one, else the file's stem, else "graph".
    const std::string stem = pysource::identifier_stem(module.parts.back());
    // A module named only by its stem or "graph" still loads, because `spec_from_file_location` is
    // given the file path.
    const std::string spec_name =
        !module.dotted.empty() ? module.dotted : stem.empty() ? "graph" : stem;
    // Escaped for a place inside a double-quoted literal of the generated code.
    const std::string shown = pysource::literal_body(module.shown);
    return {
        "",
        "        # Load " + pysource::comment_text(module.shown) + " and extract node functions.",
        "        # Using importlib so graph.compile() / graph setup errors don't block import.",
        "        _spec = importlib.util.spec_from_file_location(",
        "            " + pysource::literal(spec_name) + ", str(" +
            path_expression(module.parts) + ")",
        "        )",
        "        if _spec is None or _spec.loader is None:",
        "            raise ImportError(\"Cannot load " + shown + " — invalid import spec\")",
        "        " + variable + " = importlib.util.module_from_spec(_spec)",
        "        # Registered as an import would be: dataclasses and typing look modules up there.",
        "        sys.modules[_spec.name] = " + variable,
        "        _setup_error = None",
        "        try:",
        "            _spec.loader.exec_module(" + variable + ")",
        "        except (Exception, SystemExit) as _graph_load_err:",
        "            sys.modules.pop(_spec.name, None)",
        "            _setup_error = _graph_load_err",
        "",
        "        _missing = [f for f in [" + join(functions, ", ") + "] if not hasattr(" +
            variable + ", f)]",
        "        # An error that cut the node functions short is the cause to report.",
        "        if _missing and _setup_error is not None:",
        "            raise _setup_error",
        "        if _missing:",
        "            raise ImportError(f\"" +
            pysource::fstring_body(pysource::comment_text(module.shown)) +
            " has no node functions {_missing}\")",
        "        if _setup_error is not None:",
        "            _warn(_why_not_imported(_setup_error, " +
            pysource::literal("the graph setup of " + pysource::comment_text(module.shown) +
                              " failed during import; its node functions are used as they are") +
            "))",
    };
}
// clang-format on

Lines langgraph_import_lines(const Plan& plan, std::vector<std::string>& module_variables) {
    // Each used module is loaded into its own variable: `_mod` first, then more names from a name
    // set kept apart from the plan's names.
    Lines lines{"        import importlib.util",
                "        from korvale.adapters.langgraph import LangGraphNodeAgent"};
    pysource::NameSet variables;
    // Indexed by module; modules with no wired agent keep an empty name, which
    // `real_mapping_lines` never reads.
    module_variables.assign(plan.modules().size(), "");
    for (int index : plan.used_modules()) {
        Lines functions;
        for (std::size_t i = 0; i < plan.agents().size(); ++i) {
            if (plan.wiring()[i].module != index) continue;
            // Names are written as literals for the `hasattr` list, and each function appears once
            // however many agents use it.
            const std::string function = pysource::literal(plan.agents()[i].variable_name);
            if (std::find(functions.begin(), functions.end(), function) == functions.end()) {
                functions.push_back(function);
            }
        }
        const std::string variable = variables.claim("_mod");
        module_variables[static_cast<std::size_t>(index)] = variable;
        append(lines, langgraph_module_lines(plan.modules()[static_cast<std::size_t>(index)],
                                             variable, functions));
    }
    return lines;
}

std::string placeholder_comment(const ScannedAgent& agent, const Wiring& wiring) {
    // The scenario name is written as a literal and then escaped for a comment, so any text it
    // holds stays on this comment line.
    return "            # " + pysource::comment_text(pysource::literal(agent.scenario_name)) +
           ": placeholder, " + pysource::comment_text(wiring.reason);
}

Lines real_mapping_lines(const Plan& plan, const std::vector<std::string>& module_variables) {
    // The adapter class matches the framework; Other never reaches here because `real_agent_block`
    // returns early for it.
    const char* adapter = plan.framework() == Framework::CrewAI    ? "CrewAIAgent"
                          : plan.framework() == Framework::AutoGen ? "AutoGenAgent"
                                                                   : "LangGraphNodeAgent";
    Lines lines{"        agents = {"};
    for (std::size_t i = 0; i < plan.agents().size(); ++i) {
        const ScannedAgent& agent = plan.agents()[i];
        const Wiring& wiring = plan.wiring()[i];
        // An unwired agent gets a comment inside the dict instead of an entry; its placeholder
        // fills the gap later.
        if (wiring.module < 0) {
            lines.push_back(placeholder_comment(agent, wiring));
            continue;
        }
        const std::string name = pysource::literal(agent.scenario_name);
        std::string object = wiring.local;
        if (plan.framework() == Framework::LangGraph) {
            // LangGraph agents are read off the loaded module; CrewAI and AutoGen agents use the
            // name they were imported under.
            object = "getattr(" + module_variables[static_cast<std::size_t>(wiring.module)] + ", " +
                     pysource::literal(agent.variable_name) + ")";
        }
        lines.push_back("            " + name + ": _driven(" + adapter + ", " + name + ", " + object +
                        "),");
    }
    lines.push_back("        }");
    return lines;
}

// Before anything is imported, one warning per reason that keeps agents from their real
// objects, naming them; the reasons are known when the file is written.
Lines standing_in_lines(const Plan& plan) {
    // Written before the try block, and given whether or not the imports later succeed. Other gets
    // a single warning, since no agent is wired.
    if (plan.framework() == Framework::Other) {
        return {"    _warn(" +
                pysource::literal("korvale has no adapter for " +
                                  pysource::comment_text(plan.framework_text()) +
                                  " agents, so placeholder agents stand in for them") +
                ")"};
    }
    std::vector<std::pair<std::string, std::string>> names_by_cause;
    for (std::size_t i = 0; i < plan.agents().size(); ++i) {
        const Wiring& wiring = plan.wiring()[i];
        if (wiring.module >= 0) continue;
        // Unwired agents are grouped by `cause` in first-seen order. Example: a and b from one
        // failed file, c with a bad name give two warnings, one naming 'a', 'b' and one naming
        // 'c'.
        const std::string name = "'" + pysource::comment_text(plan.agents()[i].scenario_name) + "'";
        auto same =
            std::find_if(names_by_cause.begin(), names_by_cause.end(),
                         [&wiring](const auto& entry) { return entry.first == wiring.cause; });
        if (same == names_by_cause.end()) {
            names_by_cause.emplace_back(wiring.cause, name);
        } else {
            same->second += ", " + name;
        }
    }
    Lines lines;
    for (const auto& [cause, names] : names_by_cause) {
        lines.push_back("    _warn(" +
                        pysource::literal("placeholder agents stand in for " + names + ": " +
                                          pysource::comment_text(cause)) +
                        ")");
    }
    return lines;
}

Lines real_agent_block(const Plan& plan) {
    // Sets up the import path first, then the left-out notes, the framework's imports and the
    // agents mapping, all inside the try.
    Lines lines = import_path_lines(plan);
    append(lines, left_out_lines(plan));
    std::vector<std::string> module_variables;
    switch (plan.framework()) {
        case Framework::CrewAI:
            append(lines, adapter_import_lines(plan, "crewai", "CrewAIAgent"));
            break;
        case Framework::AutoGen:
            append(lines, adapter_import_lines(plan, "autogen", "AutoGenAgent"));
            break;
        case Framework::LangGraph:
            append(lines, langgraph_import_lines(plan, module_variables));
            break;
        case Framework::Other:
            // No adapter exists for Other, so the block only leaves the mapping empty.
            lines.push_back("        agents = {}");
            return lines;
    }
    append(lines, real_mapping_lines(plan, module_variables));
    return lines;
}

// clang-format off
Lines fallback_switch() {
    // Closes the try that `agents_text` opened. Any failure, including SystemExit, is reported and
    // turns USE_REAL_AGENTS off.
    return {"",
            "    except (Exception, SystemExit) as _err:",
            "        _warn(_why_not_imported(_err, \"placeholder agents stand in for yours\"))",
            "        USE_REAL_AGENTS = False",
            "",
            "# ---- Fallback: deterministic placeholder agents ------------------------------",
            "",
            "from korvale.adapters.raw import RawAgent",
            "",
            "# Placeholder replies vary in wording, so that checks for loops never fire on them.",
            "_REPLIES = (",
            "    \"{name}: step {step} acknowledged. Continuing work.\",",
            "    \"{name}: noted. Step {step} is under way; I will pass my notes on shortly.\",",
            "    \"{name}: understood. Draft {step} is ready for the next agent to look over.\",",
            "    \"{name}: confirmed. Item {step} checked against the brief, moving to the next "
                "one.\",",
            "    \"{name}: received. Here is part {step} of my findings for the team.\",",
            "    \"{name}: acknowledged. Revision {step} addresses the open points raised so "
                "far.\",",
            ")",
            "",
            "",
            "def _placeholder_reply(name: str, step: int) -> str:",
            "    return _REPLIES[(step - 1) % len(_REPLIES)].format(name=name, step=step)"};
}
// clang-format on

// The last agent declares the work done two turns before the budget runs out, which is what
// converges_within looks for ("done", "agreed").
Lines handler_block(const ScannedAgent& agent, const Wiring& wiring, bool last,
                    Py_ssize_t done_turn) {
    // Example: three agents give a budget of 12 and done_turn 10, so the last agent returns the
    // completion text from turn 10 on.
    Lines lines{"", "", "def " + wiring.handler + "(msg: dict, state: dict) -> str:"};
    // Only the last agent reads the turn, since only it decides when the work is declared done.
    if (last) lines.push_back("    t = msg[\"turn\"]");
    lines.push_back("    state[\"step\"] = state.get(\"step\", 0) + 1");
    if (last) {
        lines.push_back("    if t >= " + std::to_string(done_turn) + ":");
        lines.push_back(
            "        return \"All tasks completed. Review is done. Acknowledged and agreed.\"");
    }
    lines.push_back("    return _placeholder_reply(" + pysource::literal(agent.scenario_name) +
                    ", state[\"step\"])");
    return lines;
}

// Every agent gets a handler and a placeholder. A placeholder is used only where the mapping has
// no entry or holds None, which is what `_driven` returns for an agent the adapter cannot drive.
Lines placeholder_lines(const Plan& plan, Py_ssize_t done_turn) {
    Lines lines;
    const std::size_t count = plan.agents().size();
    for (std::size_t i = 0; i < count; ++i) {
        append(lines, handler_block(plan.agents()[i], plan.wiring()[i], i + 1 == count, done_turn));
    }
    append(lines, {"", "",
                   "# Every agent without a real counterpart (all of them when USE_REAL_AGENTS is "
                   "False)",
                   "# runs as its placeholder.", "_placeholders = {"});
    for (std::size_t i = 0; i < count; ++i) {
        const std::string name = pysource::literal(plan.agents()[i].scenario_name);
        lines.push_back("    " + name + ": RawAgent(" + name + ", " + plan.wiring()[i].handler +
                        ", initial_state={\"step\": 0}),");
    }
    append(lines, {"}", "for _name, _placeholder in _placeholders.items():",
                   "    if agents.get(_name) is None:", "        agents[_name] = _placeholder"});
    return lines;
}

// Reads only what the agents file needs: no edges. The framework must be exactly a str here.
Scan read_agents_scan(nb::handle result) {
    Scan scan;
    nb::object agents_object = result.attr("agents");
    kit::require_plain_list(agents_object, "agents");
    nb::object framework = result.attr("framework");
    kit::require_exact_text(framework, "framework");
    scan.framework = kit::utf8(framework);
    scan.entry_file = text_of(result, "entry_file");
    scan.agents = read_agents(agents_object);
    return scan;
}

// The sections are appended in the order they run: warnings, try, real imports, except,
// placeholders. The plan is built before any text, so a bad output folder raises first.
std::string agents_text(nb::handle result, const nb::object& output_dir,
                        const nb::object& project_dir) {
    const Scan scan = read_agents_scan(result);
    const Plan plan(scan, output_dir, project_dir);
    // Two turns before the scenario's budget; three agents give 12 − 2 = 10.
    const Py_ssize_t done_turn = turn_budget(static_cast<Py_ssize_t>(scan.agents.size())) - 2;
    Lines lines = file_header(scan.entry_file, scan.framework, pip_name(result.attr("framework")));
    append(lines, standing_in_lines(plan));
    lines.push_back("    try:");
    append(lines, real_agent_block(plan));
    append(lines, fallback_switch());
    append(lines, placeholder_lines(plan, done_turn));
    return join(lines, "\n") + "\n";
}

// ---- module functions --------------------------------------------------------------------

const char* const kGenerateScenarioDoc =
    R"(Write a commented starter scenario.yaml for the scanned project.

Args:
    result: The ScanResult of the project.
    output_dir: Existing directory (a Path) to write scenario.yaml into.

Returns:
    The path of the written file.
)";

const char* const kGenerateAgentsDoc =
    R"(Write a starter agents.py that imports the real agents and falls back to placeholders.

Args:
    result: The ScanResult of the project.
    output_dir: Existing directory (a Path) to write agents.py into.
    project_dir: The project folder (a Path) holding output_dir; output_dir itself when None.
        Only agents defined in its files are imported.

Returns:
    The path of the written file.
)";

const char* const kWriteStarterFilesDoc =
    R"(Write scenario.yaml and agents.py together: both are written, or neither is.

Both texts are made before anything is written; when the second file cannot be put in place,
the first is put back as it was.

Returns:
    The paths of the two files written.
)";

// Without a project folder, the output folder itself is the project, and the plan's depth is then
// 0.
nb::object project_or_output(const nb::object& project_dir, const nb::object& output_dir) {
    return project_dir.is_none() ? output_dir : project_dir;
}

// A None output folder becomes `Path(".")`, which the plan then resolves.
nb::object output_or_here(const nb::object& output_dir) {
    return output_dir.is_none() ? path_of(".") : output_dir;
}

// Builds the lines in C++ and then calls `lines.append` with each, so any object with an `append`
// method works. The indent must be an integer.
nb::object python_format_params(nb::handle params, nb::object lines, nb::handle indent) {
    Lines built;
    format_params(params, built, kit::as_integer(indent, "indent").get());
    nb::object append_line = lines.attr("append");
    for (const std::string& line : built) append_line(kit::to_str(line));
    return nb::none();
}

nb::list python_select_assertions(nb::handle agents, nb::handle edges, nb::handle framework) {
    kit::require_plain_list(agents, "agents");
    kit::require_plain_list(edges, "edges");
    // The framework is validated like the full scan, though the choice of assertions does not
    // depend on it.
    read_framework(framework);
    return select_assertions(read_agents(agents), read_edges(edges));
}

// The argument must be exactly a str.
nb::str python_esc(nb::handle text) {
    kit::require_exact_text(text, "s");
    return kit::to_str(pysource::literal_body(kit::utf8(text)));
}

}  // namespace

KORVALE_MODULE(scaffold, module) {
    module.doc() = "Scaffold generator: starter scenario.yaml and agents.py from a project scan.";
    kit::import_names(module, "pathlib", {"Path"});
    kit::import_names(module, "korvale.scanner.base", {"AgentInfo", "EdgeInfo", "ScanResult"});

    kit::define_documented(
        module, "generate_scenario_yaml", "(result, output_dir)", kGenerateScenarioDoc,
        [](nb::handle result, nb::object output_dir) {
            // The whole text is built before `write_file` runs, so a bad scan leaves the folder
            // untouched.
            return write_file(output_dir, "scenario.yaml", scenario_text(result));
        },
        nb::arg("result").none(), nb::arg("output_dir").none());
    kit::define_documented(
        module, "generate_agents_py", "(result, output_dir, project_dir=None)", kGenerateAgentsDoc,
        [](nb::handle result, nb::object output_dir, nb::object project_dir) {
            const std::string text =
                agents_text(result, output_dir, project_or_output(project_dir, output_dir));
            return write_file(output_dir, "agents.py", text);
        },
        nb::arg("result").none(), nb::arg("output_dir").none(),
        nb::arg("project_dir").none() = nb::none());

    kit::define_documented(
        module, "_write_starter_files", "(result, output_dir, project_dir=None)",
        kWriteStarterFilesDoc,
        [](nb::handle result, nb::object output_dir, nb::object project_dir) {
            // Both texts are made before anything is written, and one `write_files` call then puts
            // both in place or neither.
            std::string scenario = scenario_text(result);
            std::string agents =
                agents_text(result, output_dir, project_or_output(project_dir, output_dir));
            return nb::tuple(write_files(output_dir, {"scenario.yaml", "agents.py"},
                                         {std::move(scenario), std::move(agents)}));
        },
        nb::arg("result").none(), nb::arg("output_dir").none(),
        nb::arg("project_dir").none() = nb::none());
    kit::define_documented(module, "_select_assertions", "(agents, edges, framework)",
                           "Pick the starter assertions from the number of agents and the edges.",
                           &python_select_assertions, nb::arg("agents").none(),
                           nb::arg("edges").none(), nb::arg("framework").none());
    kit::define_documented(
        module, "_format_assertions", "(assertions)", "The assertion blocks of the scenario file.",
        [](nb::handle assertions) { return kit::to_str(format_assertions(assertions)); },
        nb::arg("assertions").none());
    kit::define_documented(module, "_format_params", "(params, lines, indent=6)",
                           "Append the parameter lines of one assertion to `lines`.",
                           &python_format_params, nb::arg("params").none(), nb::arg("lines").none(),
                           nb::arg("indent").none() = 6);
    kit::define_documented(
        module, "_yaml_val", "(value)", "A scalar as written in the scenario file.",
        [](nb::handle value) { return kit::to_str(yaml_val(value)); }, nb::arg("value").none());
    kit::define_documented(
        module, "_agents_py_universal", "(result, output_dir=None, project_dir=None)",
        "The whole text of the starter agents file for output_dir (the current folder when None).",
        [](nb::handle result, nb::object output_dir, nb::object project_dir) {
            // Only this entry point has a default output folder; the writing functions need one.
            output_dir = output_or_here(output_dir);
            return kit::to_str(
                agents_text(result, output_dir, project_or_output(project_dir, output_dir)));
        },
        nb::arg("result").none(), nb::arg("output_dir").none() = nb::none(),
        nb::arg("project_dir").none() = nb::none());
    kit::define_documented(
        module, "_framework_pip_name", "(framework)", "The name to pip install for a framework.",
        [](nb::handle framework) { return kit::to_str(pip_name(framework)); },
        nb::arg("framework").none());
    kit::define_documented(module, "_esc", "(s)",
                           "Escape text for a double-quoted literal of the generated source.",
                           &python_esc, nb::arg("s").none());
}
