// What the project scanners share: the scanner class, the rule for their file list, reading one
// source file into a syntax tree, and the host's scan records.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "kit/pyclass.hpp"
#include "kit/syntax.hpp"
#include "kit/text.hpp"

namespace kit {
namespace py = pybind11;

namespace scanning {

using CanScanFunction = bool (*)(py::object python_files);
using ScanFunction = py::object (*)(py::object python_files);

// A class deriving from FrameworkScanner with `framework_name` returning `framework_id`,
// can_scan(self, python_files) and scan(self, python_files). Built and set on the module.
py::object scanner_class(py::module_ module, const char* class_name, const char* framework_id,
                         const char* doc, CanScanFunction can_scan, ScanFunction scan);

// One source file that mentions the framework and parses.
struct Source {
    py::object path_text;  // str(path): the path as the caller gave it
    py::object tree;       // the ast.Module
};

// Source text parsed as ast.parse does for the file `filename`. Text that does not parse (a
// syntax or decoding error; a NUL character on every interpreter version) gives no tree and no
// problem; text nested too deeply for the parser gives no tree and the problem "too deeply
// nested to parse".
struct Parsed {
    py::object tree;  // the ast.Module, or null
    std::string problem;
};
Parsed parse_source(py::object text, py::handle filename);

// Reads `path` whole with read_text (UTF-8, undecodable bytes dropped). Returns nothing when the
// text does not contain `framework_id` or does not parse; a file too deeply nested to parse is
// also skipped, with a ScanWarning "{path}: too deeply nested to parse". Every other error
// propagates.
std::optional<Source> read_source(py::handle path, const char* framework_id);

// The text of a project file read again after a scan (UTF-8, undecodable bytes dropped), or a
// null object with `problem` saying why not: only a regular file (no link, device or pipe) of at
// most korvale.scanner.base.MAX_SOURCE_BYTES is read.
py::object read_project_file(py::handle path, std::string& problem);

// Raises TypeError unless `python_files` is exactly a list.
void require_file_list(py::handle python_files);

// Calls `visit(const Source&)` for each file of `python_files` (exactly a list, else TypeError)
// that read_source keeps, in list order; `visit` returns true to stop. Returns whether stopped.
template <typename Visit>
bool for_each_source(py::handle python_files, const char* framework_id, Visit&& visit) {
    require_file_list(python_files);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(python_files.ptr()); ++i) {
        py::object path =
            py::reinterpret_borrow<py::object>(PyList_GET_ITEM(python_files.ptr(), i));
        std::optional<Source> source = read_source(path, framework_id);
        if (source && visit(*source)) return true;
    }
    return false;
}

// Whether some source file passes `test(const syntax::Nodes&)`, files in list order.
template <typename Test>
bool any_source(py::handle python_files, const char* framework_id, Test&& test) {
    return for_each_source(python_files, framework_id, [&](const Source& source) {
        return test(syntax::breadth_first(source.tree));
    });
}

// Exposes `fn(nodes)` as the module function `name(tree)`, the tree walked first.
template <typename Result>
void def_tree_function(py::module_& module, const char* name, Result (*fn)(const syntax::Nodes&)) {
    define_documented(
        module, name, "(tree)", "Read from the nodes of a parsed module (an ast tree).",
        [fn](py::object tree) { return fn(syntax::breadth_first(tree)); }, py::arg("tree"));
}

// Exposes `fn(nodes, source_file)` as `name(tree, source_file)`; `source_file` must be exactly
// text.
template <typename Result>
void def_tree_file_function(py::module_& module, const char* name,
                            Result (*fn)(const syntax::Nodes&, py::handle)) {
    define_documented(
        module, name, "(tree, source_file)",
        "Read from the nodes of a parsed module (an ast tree) of the file named source_file.",
        [fn](py::object tree, py::object source_file) {
            require_exact_text(source_file, "source_file");
            return fn(syntax::breadth_first(tree), source_file);
        },
        py::arg("tree"), py::arg("source_file"));
}

// The import test of a framework whose id may stand anywhere in a module name: a from-import of
// a module containing `word`, or an import of a name containing it.
bool imports_module_containing(const syntax::Nodes& nodes, const char* word);

// "from {module} import {names}" for each from-import of a module containing `word`, in walk
// order; plain imports give no line.
py::list from_import_lines_containing(const syntax::Nodes& nodes, const char* word);

// The host's records of korvale.scanner.base, each built by keyword.
py::object agent_info(const py::dict& keywords);
py::object edge_info(py::handle source, py::handle target);
py::object scan_result(const py::dict& keywords);

// Appends `record` to `records` when it tests true, as every kept record must.
void keep_record(py::list& records, const py::object& record);

// What a scan gathers file by file, and the ScanResult made of it.
struct Findings {
    py::list agents;
    py::list edges;
    py::list raw_imports;
    py::object entry_file = py::str("");

    bool has_entry_file() const;
    // The first entry file found stands.
    void offer_entry_file(const py::object& path_text);
    static void extend(py::list& into, const py::handle& items);
    // The entry file falls back to the first agent's file. Scanners that find no hand-offs leave
    // `edges` out of the record (`with_edges` false).
    py::object result(const char* framework, bool with_edges);
};

}  // namespace scanning
}  // namespace kit
