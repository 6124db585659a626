// The interpreter's Python syntax tree (the `ast` module's nodes), read from C++: node kinds,
// node fields, and the breadth-first walk in exactly the order of ast.walk.
#pragma once

#include <pybind11/pybind11.h>

#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kit {
namespace py = pybind11;

namespace syntax {

enum class Kind {
    Module,
    Import,
    ImportFrom,
    alias,
    Assign,
    Name,
    Attribute,
    Call,
    keyword,
    Constant,
    JoinedStr,
    ClassDef,
    FunctionDef,
    AsyncFunctionDef,
    AnnAssign,
    AugAssign,
    For,
    AsyncFor,
    With,
    AsyncWith,
    If,
    Compare,
    Eq,
    Tuple,
    List,
    Starred,
    Lambda,
    stmt,
    ExceptHandler,
    match_case,
};

// isinstance(node, ast.<kind>).
bool is(py::handle node, Kind kind);

// Field names, interned once, for get().
struct FieldNames {
    py::handle id, attr, func, args, keywords, names, module, name, targets, value, arg,
        decorator_list, body, target, asname, elts, items, optional_vars, test, orelse, left, ops,
        comparators, lineno;
};
const FieldNames& fields();

// getattr(node, field); a missing field raises the interpreter's AttributeError.
py::object get(py::handle node, py::handle field);

// Appends the direct child nodes of `node` as ast.iter_child_nodes yields them: fields in the
// order of the node's `_fields`, a list field element by element, only `ast.AST` values.
void append_children(py::handle node, std::deque<py::object>& queue);

// Visits `root` and every node below it in ast.walk order (breadth-first). `visit` returns
// true to stop; walk returns whether it was stopped.
template <typename Visit>
bool walk(py::handle root, Visit&& visit) {
    std::deque<py::object> queue;
    queue.push_back(py::reinterpret_borrow<py::object>(root));
    while (!queue.empty()) {
        py::object node = std::move(queue.front());
        queue.pop_front();
        append_children(node, queue);
        if (visit(node)) return true;
    }
    return false;
}

// Every node of the tree in ast.walk order, for operations that walk one tree several times.
using Nodes = std::vector<py::object>;
Nodes breadth_first(py::handle root);

// True when `value` is a str equal to the ASCII text `expected`.
bool equals(py::handle value, const char* expected);

// The str a Constant node holds, or a null object for any other node or constant.
py::object constant_text(py::handle node);

// The simple name of a call's callee: the `id` of a Name, the `attr` of an Attribute, else "".
py::object call_name(py::handle call);

// True when `node` is a Call whose callee's simple name is `name`.
bool is_call_of(py::handle node, const char* name);

// True when some node of `nodes` is a Call of `name` (a Crew(...), a GroupChat(...)).
bool has_call_of(const Nodes& nodes, const char* name);

// names.add(name), raising what Python raises: the id of a node built by hand may be unhashable.
void add_name(py::set& names, py::handle name);

// The `module` of an ImportFrom when it is non-empty text, else a null object.
py::object from_module(py::handle import_from);

// "from {module} import {name}, {name}" for an ImportFrom: leading dots and `as` names left out.
py::str from_import_line(py::handle import_from, py::handle module);

// The names a module binds at its top level when it is imported: definitions, assignments,
// imports, loop, `with` and `:=` targets, in the module body and in the blocks of its top-level
// compound statements, but not inside functions or classes. A star import binds nothing here.
py::set module_level_names(py::handle tree);

// A call that runs while a module is imported: at the top level or in a class body, outside
// `if __name__ == "__main__":` and outside function and lambda bodies.
struct ImportTimeCall {
    std::string callee;  // its simple callee name
    long line = 0;
};

// The first such call, in statement order, whose simple callee name is one of `callees`.
std::optional<ImportTimeCall> import_time_call(py::handle tree,
                                               const std::vector<std::string>& callees);

}  // namespace syntax
}  // namespace kit
