/*
 * Implements the shared scanner machinery: it builds scanner classes that subclass the host's
 * FrameworkScanner and hand can_scan and scan to plain C++ functions, and turns a path into an ast
 * tree by reading the text through the path's own read_text, skipping text without the framework
 * id, and parsing with ast.parse. Syntax and decoding failures become "no tree"; deep nesting
 * becomes a ScanWarning. A separate reader opens project files without following links, bounded by
 * MAX_SOURCE_BYTES, with the GIL released during the I/O. Findings gathers agents, edges and
 * imports per file and builds one ScanResult from the host's record classes, each looked up once
 * and kept.
 */
#include "kit/pysource/scanning.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kit/bind/errors.hpp"
#include "kit/bind/keep.hpp"
#include "kit/bind/params.hpp"
#include "kit/bind/text.hpp"

namespace kit::scanning {

namespace {

// The host module that supplies FrameworkScanner, ScanWarning, MAX_SOURCE_BYTES and the AgentInfo,
// EdgeInfo and ScanResult classes used below.
constexpr const char* kBaseModule = "korvale.scanner.base";

// These two errors mean the file is not Python text this scanner can read, so callers skip that
// one file instead of failing the whole scan.
bool skips_file(const nb::python_error& error) {
    return error.matches(PyExc_SyntaxError) || error.matches(PyExc_UnicodeDecodeError);
}

// Searches forward (direction 1) for code point 0 over the whole string; PyUnicode_FindChar gives
// -1 when absent and -2 with a Python error set. Text that is not a str is left for ast.parse to
// judge.
bool holds_nul(nb::handle text) {
    if (!PyUnicode_Check(text.ptr())) return false;
    const Py_ssize_t found =
        PyUnicode_FindChar(text.ptr(), 0, 0, PyUnicode_GET_LENGTH(text.ptr()), 1);
    if (found == -2) throw nb::python_error();
    return found >= 0;
}

// A UTF-8 file saved with a byte-order mark is valid Python, but ast.parse rejects the mark
// when it is given as text; the interpreter itself drops it when it reads a file.
nb::object without_byte_order_mark(nb::object text) {
    // Empty or non-str text is returned as it is.
    if (!PyUnicode_Check(text.ptr()) || PyUnicode_GET_LENGTH(text.ptr()) == 0) return text;
    if (PyUnicode_READ_CHAR(text.ptr(), 0) != 0xFEFF) return text;
    // Only one leading U+FEFF is cut; a second mark after it would reach the parser.
    PyObject* rest = PyUnicode_Substring(text.ptr(), 1, PyUnicode_GET_LENGTH(text.ptr()));
    if (rest == nullptr) throw nb::python_error();
    return nb::steal<nb::object>(rest);
}

// errors="ignore" drops undecodable bytes, so decoding itself does not fail on a stray byte; the
// attribute name is created once and kept.
nb::object read_text(nb::handle path) {
    static nb::handle const read_text_name = keep(nb::str("read_text"));
    return path.attr(read_text_name)(nb::arg("encoding") = "utf-8", nb::arg("errors") = "ignore");
}

}  // namespace

// Each lambda takes and ignores `self`, so the C++ function sees only the file list; the function
// pointers are captured by value.
nb::object scanner_class(nb::module_ module, const char* class_name, const char* framework_id,
                         const char* doc, CanScanFunction can_scan, ScanFunction scan) {
    ClassBuilder builder = keyed_class(std::move(module), class_name, kBaseModule,
                                       "FrameworkScanner", "framework_name", framework_id, doc);
    builder.documented_method(
        "can_scan", "(self, python_files)", "Whether any of the files uses this framework.",
        [can_scan](nb::object, nb::object files) { return can_scan(std::move(files)); },
        nb::arg("self"), nb::arg("python_files"));
    builder.documented_method(
        "scan", "(self, python_files)", "The agents and edges found in the files.",
        [scan](nb::object, nb::object files) { return scan(std::move(files)); }, nb::arg("self"),
        nb::arg("python_files"));
    return builder.build();
}

Parsed parse_source(nb::object text, nb::handle filename) {
    static nb::handle const parse = keep_attribute("ast", "parse");
    // Python 3.12 rejects a NUL character as a syntax error, 3.11 with ValueError.
    if (holds_nul(text)) return {};
    // Any error from the parse call is sorted here: skippable ones give an empty Parsed, recursion
    // and memory errors give a problem, everything else is rethrown.
    try {
        return {parse(without_byte_order_mark(std::move(text)), nb::arg("filename") = filename),
                ""};
    } catch (nb::python_error& error) {
        if (skips_file(error)) return {};
        // The parser's own stack ends in RecursionError (3.11, 3.12) or MemoryError (3.13).
        if (error.matches(PyExc_RecursionError) || error.matches(PyExc_MemoryError)) {
            // A null tree with a problem lets read_source warn before skipping, instead of
            // dropping the file silently.
            return {nb::object(), "too deeply nested to parse"};
        }
        throw;
    }
}

// The substring test runs before parsing, so a file that never mentions the id (for id "abc", a
// file without "abc" anywhere) costs a read but no parse.
std::optional<Source> read_source(nb::handle path, const char* framework_id) {
    static nb::handle const warn = keep_attribute("warnings", "warn");
    static nb::handle const scan_warning = keep_attribute(kBaseModule, "ScanWarning");
    try {
        nb::object text = read_text(path);
        if (!holds(text, nb::str(framework_id))) return std::nullopt;
        Source source;
        source.path_text = nb::str(path);
        Parsed parsed = parse_source(std::move(text), source.path_text);
        if (!parsed.problem.empty()) {
            // The warning reads "{path}: {problem}" in the ScanWarning category; the file is then
            // skipped by the next check because its tree is null.
            warn(to_str(utf8(source.path_text) + ": " + parsed.problem), scan_warning);
        }
        if (!parsed.tree) return std::nullopt;
        source.tree = std::move(parsed.tree);
        return source;
    } catch (nb::python_error& error) {
        // This also covers errors raised by read_text itself, not only by the parse.
        if (skips_file(error)) return std::nullopt;
        throw;
    }
}

namespace {

// Read from the host module on first call and cached for the process; later changes to the Python
// attribute are not seen.
std::size_t max_source_bytes() {
    static const std::size_t bound =
        nb::cast<std::size_t>(keep_attribute(kBaseModule, "MAX_SOURCE_BYTES"));
    return bound;
}

// Reads at most `bound` + 1 bytes of an open regular file; errno is kept on failure.
bool read_some(int descriptor, std::size_t bound, std::string& data) {
    char buffer[65536];
    // Reading goes on while the data is at most `bound`, in chunks of up to 64 KiB, so a file that
    // grew past `bound` ends with more than `bound` bytes and the caller reports it as too large.
    while (data.size() <= bound) {
        const ssize_t got = ::read(descriptor, buffer, sizeof buffer);
        if (got == 0) return true;
        if (got < 0) {
            // An interrupted read is retried rather than reported.
            if (errno == EINTR) continue;
            return false;
        }
        data.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

// The bytes of a regular file of at most `bound` bytes; `problem` says why there are none.
std::optional<std::string> regular_file_bytes(const std::string& file, std::size_t bound,
                                              std::string& problem) {
    // No link is followed and a pipe or device is never waited on.
    const int descriptor =
        ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0) {
        // With O_NOFOLLOW, ELOOP means the last path component is a symbolic link, reported as
        // such; any other failure carries strerror's text.
        problem = errno == ELOOP ? "is a symbolic link"
                                 : std::string("cannot be opened (") + std::strerror(errno) + ")";
        return std::nullopt;
    }
    struct stat status{};
    std::string data;
    bool ok = ::fstat(descriptor, &status) == 0;
    if (!ok) {
        problem = std::string("cannot be read (") + std::strerror(errno) + ")";
    } else if (!S_ISREG(status.st_mode)) {
        problem = "is not a regular file";
        ok = false;
    } else if (static_cast<std::size_t>(status.st_size) > bound) {
        problem = "is larger than " + std::to_string(bound) + " bytes";
        ok = false;
    } else if (!read_some(descriptor, bound, data)) {
        problem = std::string("cannot be read (") + std::strerror(errno) + ")";
        ok = false;
    } else if (data.size() > bound) {
        problem = "is larger than " + std::to_string(bound) + " bytes";
        ok = false;
    }
    ::close(descriptor);
    if (!ok) return std::nullopt;
    return data;
}

}  // namespace

nb::object read_project_file(nb::handle path, std::string& problem) {
    // The path is turned into a std::string and the bound read while the GIL is still held; only
    // plain C++ data is used while it is released.
    const std::string file = path_bytes(path);
    const std::size_t bound = max_source_bytes();
    std::optional<std::string> data;
    {
        nb::gil_scoped_release released;
        data = regular_file_bytes(file, bound, problem);
    }
    if (!data) return nb::object();
    // "ignore" drops undecodable bytes, the same policy as read_text in read_source.
    PyObject* text =
        PyUnicode_DecodeUTF8(data->data(), static_cast<Py_ssize_t>(data->size()), "ignore");
    if (text == nullptr) throw nb::python_error();
    return nb::steal<nb::object>(text);
}

void require_file_list(nb::handle python_files) {
    // PyList_CheckExact refuses list subclasses as well as tuples and other iterables.
    if (!PyList_CheckExact(python_files.ptr())) {
        throw type_error("python_files must be a list, got " + kit::type_name(python_files));
    }
}

// Both tests are substring tests: for word "ab", `from x.abc import y` and `import cab` both
// match. A relative from-import without a module gives a null from from_module and is passed over.
bool imports_module_containing(const syntax::Nodes& nodes, const char* word) {
    using syntax::Kind;
    const nb::str needle(word);
    const auto& f = syntax::fields();
    for (const nb::object& node : nodes) {
        if (syntax::is(node, Kind::ImportFrom)) {
            nb::object module = syntax::from_module(node);
            if (module && holds(module, needle)) return true;
        } else if (syntax::is(node, Kind::Import)) {
            for (nb::handle alias : syntax::get(node, f.names)) {
                if (holds(syntax::get(alias, f.name), needle)) return true;
            }
        }
    }
    return false;
}

nb::list from_import_lines_containing(const syntax::Nodes& nodes, const char* word) {
    const nb::str needle(word);
    nb::list lines;
    for (const nb::object& node : nodes) {
        if (!syntax::is(node, syntax::Kind::ImportFrom)) continue;
        nb::object module = syntax::from_module(node);
        if (module && holds(module, needle)) {
            lines.append(syntax::from_import_line(node, module));
        }
    }
    return lines;
}

nb::object agent_info(const nb::dict& keywords) {
    static nb::handle const cls = keep_attribute(kBaseModule, "AgentInfo");
    return cls(**keywords);
}

nb::object edge_info(nb::handle source, nb::handle target) {
    static nb::handle const cls = keep_attribute(kBaseModule, "EdgeInfo");
    return cls(nb::arg("source") = source, nb::arg("target") = target);
}

nb::object scan_result(const nb::dict& keywords) {
    static nb::handle const cls = keep_attribute(kBaseModule, "ScanResult");
    return cls(**keywords);
}

// A record that tests false (None, an empty container, or one whose truth test says false) is
// dropped.
void keep_record(nb::list& records, const nb::object& record) {
    if (as_truth(record)) records.append(record);
}

bool Findings::has_entry_file() const {
    return nb::len(entry_file) > 0;
}

// Only the first path offered is kept; later offers are ignored while an entry file is set.
void Findings::offer_entry_file(const nb::object& path_text) {
    if (!has_entry_file()) entry_file = path_text;
}

void Findings::extend(nb::list& into, const nb::handle& items) {
    for (nb::handle item : items) into.append(item);
}

nb::object Findings::result(const char* framework, bool with_edges) {
    // The first agent's source_file is used only when no entry file was offered and at least one
    // agent was found; otherwise entry_file stays the empty str.
    if (nb::len(agents) > 0 && !has_entry_file()) entry_file = agents[0].attr("source_file");
    nb::dict keywords;
    keywords["framework"] = framework;
    keywords["agents"] = agents;
    // Without edges the "edges" keyword is left out entirely rather than passed empty.
    if (with_edges) keywords["edges"] = edges;
    keywords["entry_file"] = entry_file;
    keywords["raw_imports"] = raw_imports;
    return scan_result(keywords);
}

}  // namespace kit::scanning
