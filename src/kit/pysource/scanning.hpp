// What the project scanners share: the scanner class, the rule for their file list, reading one
// source file into a syntax tree, and the host's scan records.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>

#include "kit/bind/pyclass.hpp"
#include "kit/bind/text.hpp"
#include "kit/export.hpp"
#include "kit/pysource/syntax.hpp"

namespace kit KIT_EXPORT {
namespace nb = nanobind;

namespace scanning {

using CanScanFunction = bool (*)(nb::object python_files);
using ScanFunction = nb::object (*)(nb::object python_files);

// A class deriving from FrameworkScanner with `framework_name` returning `framework_id`,
// can_scan(self, python_files) and scan(self, python_files). Built and set on the module.
nb::object scanner_class(nb::module_ module, const char* class_name, const char* framework_id,
                         const char* doc, CanScanFunction can_scan, ScanFunction scan);

// One source file that mentions the framework and parses.
struct Source {
    nb::object path_text;  // str(path): the path as the caller gave it
    nb::object tree;       // the ast.Module
};

// Source text parsed as ast.parse does for the file `filename`. Text that does not parse (a
// syntax or decoding error; a NUL character on every interpreter version) gives no tree and no
// problem; text nested too deeply for the parser gives no tree and the problem "too deeply
// nested to parse".
struct Parsed {
    nb::object tree;  // the ast.Module, or null
    std::string problem;
};
Parsed parse_source(nb::object text, nb::handle filename);

// Reads `path` whole with read_text (UTF-8, undecodable bytes dropped). Returns nothing when the
// text does not contain `framework_id` or does not parse; a file too deeply nested to parse is
// also skipped, with a ScanWarning "{path}: too deeply nested to parse". Every other error
// propagates.
std::optional<Source> read_source(nb::handle path, const char* framework_id);

// The text of a project file read again after a scan (UTF-8, undecodable bytes dropped), or a
// null object with `problem` saying why not: only a regular file (no link, device or pipe) of at
// most korvale.scanner.base.MAX_SOURCE_BYTES is read.
nb::object read_project_file(nb::handle path, std::string& problem);

// Raises TypeError unless `python_files` is exactly a list.
void require_file_list(nb::handle python_files);

// Calls `visit(const Source&)` for each file of `python_files` (exactly a list, else TypeError)
// that read_source keeps, in list order; `visit` returns true to stop. Returns whether stopped.
template <typename Visit>
bool for_each_source(nb::handle python_files, const char* framework_id, Visit&& visit) {
    require_file_list(python_files);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(python_files.ptr()); ++i) {
        nb::object path = nb::borrow<nb::object>(PyList_GET_ITEM(python_files.ptr(), i));
        std::optional<Source> source = read_source(path, framework_id);
        if (source && visit(*source)) return true;
    }
    return false;
}

// Whether some source file passes `test(const syntax::Nodes&)`, files in list order.
template <typename Test>
bool any_source(nb::handle python_files, const char* framework_id, Test&& test) {
    return for_each_source(python_files, framework_id, [&](const Source& source) {
        return test(syntax::breadth_first(source.tree));
    });
}

// Exposes `fn(nodes)` as the module function `name(tree)`, the tree walked first.
template <typename Result>
void def_tree_function(nb::module_& module, const char* name, Result (*fn)(const syntax::Nodes&)) {
    define_documented(
        module, name, "(tree)", "Read from the nodes of a parsed module (an ast tree).",
        [fn](nb::object tree) { return fn(syntax::breadth_first(tree)); }, nb::arg("tree"));
}

// Exposes `fn(nodes, source_file)` as `name(tree, source_file)`; `source_file` must be exactly
// text.
template <typename Result>
void def_tree_file_function(nb::module_& module, const char* name,
                            Result (*fn)(const syntax::Nodes&, nb::handle)) {
    define_documented(
        module, name, "(tree, source_file)",
        "Read from the nodes of a parsed module (an ast tree) of the file named source_file.",
        [fn](nb::object tree, nb::object source_file) {
            require_exact_text(source_file, "source_file");
            return fn(syntax::breadth_first(tree), source_file);
        },
        nb::arg("tree"), nb::arg("source_file"));
}

// The import test of a framework whose id may stand anywhere in a module name: a from-import of
// a module containing `word`, or an import of a name containing it.
bool imports_module_containing(const syntax::Nodes& nodes, const char* word);

// "from {module} import {names}" for each from-import of a module containing `word`, in walk
// order; plain imports give no line.
nb::list from_import_lines_containing(const syntax::Nodes& nodes, const char* word);

// The host's records of korvale.scanner.base, each built by keyword.
nb::object agent_info(const nb::dict& keywords);
nb::object edge_info(nb::handle source, nb::handle target);
nb::object scan_result(const nb::dict& keywords);

// Appends `record` to `records` when it tests true, as every kept record must.
void keep_record(nb::list& records, const nb::object& record);

// What a scan gathers file by file, and the ScanResult made of it.
struct Findings {
    nb::list agents;
    nb::list edges;
    nb::list raw_imports;
    nb::object entry_file = nb::str("");

    bool has_entry_file() const;
    // The first entry file found stands.
    void offer_entry_file(const nb::object& path_text);
    static void extend(nb::list& into, const nb::handle& items);
    // The entry file falls back to the first agent's file. Scanners that find no hand-offs leave
    // `edges` out of the record (`with_edges` false).
    nb::object result(const char* framework, bool with_edges);
};

}  // namespace scanning
}  // namespace kit KIT_EXPORT
