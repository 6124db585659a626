/*
 * Reads the interpreter's `ast` trees from C++ by looking up node classes and `_fields` lists once
 * and caching them, so later walks only index arrays and maps. append_children and the walk built
 * on it visit child nodes in the same order as ast.iter_child_nodes and ast.walk. For import-time
 * analysis, for_each_import_time_statement keeps an explicit stack of Blocks, and nested_blocks
 * decides which inner statement lists run when a module is imported. module_level_names and
 * import_time_call are two visitors over that traversal: one collects bound names, the other
 * searches each statement's own expressions with call_in.
 */
#include "kit/syntax.hpp"

#include <array>
#include <string>
#include <unordered_map>
#include <vector>

#include "kit/keep.hpp"
#include "kit/text.hpp"

namespace kit::syntax {

namespace {

// In the order of Kind.
constexpr std::array<const char*, 30> kKindNames = {
    "Module",      "Import",           "ImportFrom", "alias",     "Assign",    "Name",
    "Attribute",   "Call",             "keyword",    "Constant",  "JoinedStr", "ClassDef",
    "FunctionDef", "AsyncFunctionDef", "AnnAssign",  "AugAssign", "For",       "AsyncFor",
    "With",        "AsyncWith",        "If",         "Compare",   "Eq",        "Tuple",
    "List",        "Starred",          "Lambda",     "stmt",      "ExceptHandler",
    "match_case",
};
// kKindNames is indexed by the numeric value of Kind, so both lists must keep the same order; a
// Kind added without a name, or a name without a Kind, stops the build here.
static_assert(kKindNames.size() == static_cast<std::size_t>(Kind::match_case) + 1);

PyObject* kind_class(Kind kind) {
    // The thirty classes are looked up on the first call only. If a lookup throws, the static is
    // left uninitialised and the next call tries again.
    static const std::array<PyObject*, kKindNames.size()> classes = [] {
        std::array<PyObject*, kKindNames.size()> found{};
        for (std::size_t i = 0; i < kKindNames.size(); ++i) {
            found[i] = keep_attribute("ast", kKindNames[i]).ptr();
        }
        return found;
    }();
    return classes[static_cast<std::size_t>(kind)];
}

PyTypeObject* ast_base() {
    static PyTypeObject* const base =
        reinterpret_cast<PyTypeObject*>(keep_attribute("ast", "AST").ptr());
    return base;
}

// PyObject_TypeCheck also accepts subclasses of ast.AST, as the isinstance test in
// ast.iter_child_nodes does.
bool is_node(py::handle value) {
    return PyObject_TypeCheck(value.ptr(), ast_base()) != 0;
}

py::handle intern(const char* name) {
    PyObject* text = PyUnicode_InternFromString(name);
    if (text == nullptr) throw py::error_already_set();
    // The new reference from PyUnicode_InternFromString is never released, so the returned
    // non-owning handle stays valid.
    return text;  // kept for the life of the process
}

// The `_fields` of each node type met, read once per type. The type itself is held so that
// its address can never be reused by another type.
struct TypeFields {
    py::object type;
    std::vector<py::object> names;
};

const std::vector<py::object>& field_names_of(py::handle node) {
    // The map is created with new and never deleted, so its Python references are never released,
    // not even at static destruction.
    static auto* const cache = new std::unordered_map<PyTypeObject*, TypeFields>();
    PyTypeObject* type = Py_TYPE(node.ptr());
    auto found = cache->find(type);
    if (found != cache->end()) return found->second.names;
    static py::handle const fields_attribute = intern("_fields");
    TypeFields entry{py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(type)), {}};
    // A type without `_fields` raises here, and because entry is only emplaced afterwards, a
    // failed read leaves nothing cached.
    for (py::handle name : node.attr(fields_attribute)) {
        entry.names.push_back(py::reinterpret_borrow<py::object>(name));
    }
    return cache->emplace(type, std::move(entry)).first->second.names;
}

// getattr(node, field), or a null object when the node lacks the field (ast.iter_fields skips
// such fields).
py::object optional_field(py::handle node, py::handle field) {
    PyObject* value = PyObject_GetAttr(node.ptr(), field.ptr());
    if (value != nullptr) return py::reinterpret_steal<py::object>(value);
    // Only AttributeError means the field is absent; any other error from the getattr propagates.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

}  // namespace

// A null handle counts as no match. Because isinstance is used, Kind::stmt matches every statement
// class.
bool is(py::handle node, Kind kind) {
    if (!node) return false;
    const int result = PyObject_IsInstance(node.ptr(), kind_class(kind));
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

const FieldNames& fields() {
    // Aggregate initialisation fills the members by position, so this list must follow the member
    // order of FieldNames.
    static const FieldNames names{
        intern("id"),       intern("attr"),  intern("func"),   intern("args"),
        intern("keywords"), intern("names"), intern("module"), intern("name"),
        intern("targets"),  intern("value"), intern("arg"),    intern("decorator_list"),
        intern("body"),     intern("target"), intern("asname"), intern("elts"),
        intern("items"),    intern("optional_vars"), intern("test"), intern("orelse"),
        intern("left"),     intern("ops"),   intern("comparators"), intern("lineno"),
    };
    return names;
}

py::object get(py::handle node, py::handle field) {
    PyObject* value = PyObject_GetAttr(node.ptr(), field.ptr());
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

void append_children(py::handle node, std::deque<py::object>& queue) {
    // A reference into the cache stays valid when later types are added (no element moves).
    const std::vector<py::object>& names = field_names_of(node);
    for (const py::object& name : names) {
        py::object value = optional_field(node, name);
        // An absent field is skipped as ast.iter_fields skips it. Other non-node values, and lists
        // that are not `list` objects, add no children.
        if (!value) continue;
        if (is_node(value)) {
            queue.push_back(std::move(value));
        } else if (PyList_Check(value.ptr())) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.ptr()); ++i) {
                py::handle item = PyList_GET_ITEM(value.ptr(), i);
                if (is_node(item)) queue.push_back(py::reinterpret_borrow<py::object>(item));
            }
        }
    }
}

// The visitor always returns false, so the walk never stops early and every node is collected.
Nodes breadth_first(py::handle root) {
    Nodes nodes;
    walk(root, [&nodes](const py::object& node) {
        nodes.push_back(node);
        return false;
    });
    return nodes;
}

// Both a null value and a value that is not a str give false, so callers can pass the result of
// optional lookups directly.
bool equals(py::handle value, const char* expected) {
    if (!value || !PyUnicode_Check(value.ptr())) return false;
    return PyUnicode_CompareWithASCIIString(value.ptr(), expected) == 0;
}

py::object constant_text(py::handle node) {
    if (!is(node, Kind::Constant)) return py::object();
    py::object value = get(node, fields().value);
    if (!PyUnicode_Check(value.ptr())) return py::object();
    return value;
}

// For `a.b.c()` the result is "c", and for `f()()` it is "", because the callee is itself a Call.
py::object call_name(py::handle call) {
    py::object callee = get(call, fields().func);
    if (is(callee, Kind::Name)) return get(callee, fields().id);
    if (is(callee, Kind::Attribute)) return get(callee, fields().attr);
    return py::str("");
}

bool is_call_of(py::handle node, const char* name) {
    return is(node, Kind::Call) && equals(call_name(node), name);
}

bool has_call_of(const Nodes& nodes, const char* name) {
    for (const py::object& node : nodes) {
        if (is_call_of(node, name)) return true;
    }
    return false;
}

void add_name(py::set& names, py::handle name) {
    if (PySet_Add(names.ptr(), name.ptr()) != 0) throw py::error_already_set();
}

// In `from . import x` the module is None, so the result is null; in `from .pkg import x` it is
// "pkg", because the dots are kept in `level`.
py::object from_module(py::handle import_from) {
    py::object module = get(import_from, fields().module);
    if (!PyUnicode_Check(module.ptr()) || PyUnicode_GET_LENGTH(module.ptr()) == 0) {
        return py::object();
    }
    return module;
}

// `from pkg import a as b, c` gives "from pkg import a, c", since each alias contributes its
// `name` and not its `asname`.
py::str from_import_line(py::handle import_from, py::handle module) {
    std::string line = "from " + utf8(module) + " import ";
    bool first = true;
    for (py::handle alias : get(import_from, fields().names)) {
        if (!first) line += ", ";
        first = false;
        line += text_form(get(alias, fields().name));
    }
    return to_str(line);
}

namespace {

// The test must be one `==` comparison with `__name__` on one side and the text "__main__" on the
// other, in either order. `!=`, chained comparisons and any other operator give false.
bool is_main_guard(py::handle test) {
    const auto& f = fields();
    if (!is(test, Kind::Compare)) return false;
    py::list ops(get(test, f.ops));
    py::list comparators(get(test, f.comparators));
    if (ops.size() != 1 || comparators.size() != 1 || !is(ops[0], Kind::Eq)) return false;
    py::object left = get(test, f.left);
    py::object right = comparators[0];
    auto names_module = [&f](py::handle node) {
        return is(node, Kind::Name) && equals(get(node, f.id), "__name__");
    };
    // constant_text is null for a constant that is not text (`if x == 1:`).
    auto is_main = [](py::handle node) { return equals(constant_text(node), "__main__"); };
    return (names_module(left) && is_main(right)) || (is_main(left) && names_module(right));
}

bool is_definition(py::handle statement) {
    return is(statement, Kind::FunctionDef) || is(statement, Kind::AsyncFunctionDef);
}

// A block of statements still to visit, read through its own copy.
struct Block {
    py::tuple statements;
    // next is the index of the next statement to visit. in_class marks statements that sit
    // directly or indirectly in a class body.
    Py_ssize_t next = 0;
    bool in_class = false;
};

Block block_of(py::handle statements, bool in_class) {
    // PySequence_Tuple raises for a value that is not a sequence, and the exception propagates.
    PyObject* copy = PySequence_Tuple(statements.ptr());
    if (copy == nullptr) throw py::error_already_set();
    return {py::reinterpret_steal<py::tuple>(copy), 0, in_class};
}

// The blocks nested in a statement that run when it runs, in source order: a class body (in a
// class), the `else` of a main guard, the statement lists of any other compound statement and
// the bodies of its exception handlers and match cases. Function bodies run later.
std::vector<Block> nested_blocks(py::handle statement, bool in_class) {
    const auto& f = fields();
    std::vector<Block> blocks;
    // Function bodies yield no blocks because they run only when the function is called.
    if (is_definition(statement)) return blocks;
    if (is(statement, Kind::ClassDef)) {
        blocks.push_back(block_of(get(statement, f.body), true));
        return blocks;
    }
    // For a main guard only `else` runs on import, so the guarded body is never visited.
    if (is(statement, Kind::If) && is_main_guard(get(statement, f.test))) {
        blocks.push_back(block_of(get(statement, f.orelse), in_class));
        return blocks;
    }
    // For a Try node, `_fields` order gives body, then each handler's body, then orelse, then
    // finalbody. An empty list is skipped because its first element decides the list's kind.
    for (const py::object& name : field_names_of(statement)) {
        py::object value = optional_field(statement, name);
        if (!value || !PyList_Check(value.ptr()) || PyList_GET_SIZE(value.ptr()) == 0) continue;
        py::object first = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(value.ptr(), 0));
        if (is(first, Kind::stmt)) {
            blocks.push_back(block_of(value, in_class));
        } else if (is(first, Kind::ExceptHandler) || is(first, Kind::match_case)) {
            const py::tuple clauses = block_of(value, in_class).statements;
            for (py::handle clause : clauses) {
                blocks.push_back(block_of(get(clause, f.body), in_class));
            }
        }
    }
    return blocks;
}

// Calls `visit(statement, in_class)` for every statement that runs when the module is imported,
// each before the statements nested in it. An explicit stack, not recursion: a chain of elifs
// nests one If in the next as deep as the parser allows.
template <typename Visit>
void for_each_import_time_statement(py::handle module_body, Visit& visit) {
    // Blocks are visited depth-first in source order. For `try: A` / `except: B` / `C`, the visits
    // are Try, A, B, C.
    std::vector<Block> stack;
    stack.push_back(block_of(module_body, false));
    while (!stack.empty()) {
        Block& top = stack.back();
        if (top.next >= static_cast<Py_ssize_t>(top.statements.size())) {
            stack.pop_back();
            continue;
        }
        py::object statement = top.statements[top.next++];
        // in_class is copied before the pushes below, because push_back may reallocate the stack
        // and leave `top` dangling.
        const bool in_class = top.in_class;
        visit(statement, in_class);
        std::vector<Block> nested = nested_blocks(statement, in_class);
        // The blocks are pushed in reverse so that the first nested block is popped first.
        for (auto block = nested.rbegin(); block != nested.rend(); ++block) {
            stack.push_back(std::move(*block));
        }
    }
}

// `a, (b, *c) = ...` adds a, b and c. Attribute and subscript targets bind no name and add
// nothing.
void add_target_names(py::handle target, py::set& names) {
    const auto& f = fields();
    if (is(target, Kind::Name)) {
        add_name(names, get(target, f.id));
    } else if (is(target, Kind::Tuple) || is(target, Kind::List)) {
        for (py::handle element : get(target, f.elts)) add_target_names(element, names);
    } else if (is(target, Kind::Starred)) {
        add_target_names(get(target, f.value), names);
    }
}

// An `as` name takes precedence: `import a.b as c` binds c, and `from m import *` adds nothing.
void add_import_names(py::handle statement, bool from_import, py::set& names) {
    const auto& f = fields();
    for (py::handle alias : get(statement, f.names)) {
        py::object bound = get(alias, f.asname);
        if (bound.is_none()) {
            bound = get(alias, f.name);
            if (equals(bound, "*")) continue;
            // `import a.b` binds `a`.
            if (!from_import) bound = bound.attr("partition")(".")[py::int_(0)];
        }
        add_name(names, bound);
    }
}

// Definitions and classes bind their own name; other statement kinds not listed here bind nothing.
void add_bound_names(py::handle statement, py::set& names) {
    const auto& f = fields();
    if (is_definition(statement) || is(statement, Kind::ClassDef)) {
        add_name(names, get(statement, f.name));
    } else if (is(statement, Kind::Assign)) {
        for (py::handle target : get(statement, f.targets)) add_target_names(target, names);
    } else if (is(statement, Kind::AnnAssign)) {
        // `x: int` alone only annotates.
        if (!get(statement, f.value).is_none()) add_target_names(get(statement, f.target), names);
    } else if (is(statement, Kind::AugAssign) || is(statement, Kind::For) ||
               is(statement, Kind::AsyncFor)) {
        add_target_names(get(statement, f.target), names);
    } else if (is(statement, Kind::With) || is(statement, Kind::AsyncWith)) {
        for (py::handle item : get(statement, f.items)) {
            py::object target = get(item, f.optional_vars);
            if (!target.is_none()) add_target_names(target, names);
        }
    } else if (is(statement, Kind::Import)) {
        add_import_names(statement, false, names);
    } else if (is(statement, Kind::ImportFrom)) {
        add_import_names(statement, true, names);
    }
}

// The expressions a statement evaluates itself, its nested blocks left out: for a definition its
// decorators, defaults and annotations.
void push_own_expressions(py::handle statement, std::deque<py::object>& queue) {
    // A list whose first element is a statement, handler or match case is a nested block and is
    // skipped. A definition's `args` node and decorator list are still queued, so defaults and
    // decorators are searched.
    for (const py::object& name : field_names_of(statement)) {
        py::object value = optional_field(statement, name);
        if (!value) continue;
        if (is_node(value)) {
            queue.push_back(std::move(value));
        } else if (PyList_Check(value.ptr())) {
            py::list items(value);
            if (items.empty() || is(items[0], Kind::stmt) || is(items[0], Kind::ExceptHandler) ||
                is(items[0], Kind::match_case)) {
                continue;
            }
            for (py::handle item : items) {
                if (is_node(item)) queue.push_back(py::reinterpret_borrow<py::object>(item));
            }
        }
    }
}

// The line a node starts on; 0 for a node built without one.
long line_of(py::handle node) {
    py::object line = optional_field(node, fields().lineno);
    // A lineno that is missing, not an int, or too large for a long gives 0, and any overflow
    // error is cleared.
    if (!line || !PyLong_Check(line.ptr())) return 0;
    const long value = PyLong_AsLong(line.ptr());
    if (value == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return 0;
    }
    return value;
}

// The first call of one of `callees` among the statement's own expressions, breadth-first; a
// lambda's body runs later and is not looked into.
std::optional<ImportTimeCall> call_in(py::handle statement,
                                      const std::vector<std::string>& callees) {
    std::deque<py::object> queue;
    push_own_expressions(statement, queue);
    while (!queue.empty()) {
        py::object node = std::move(queue.front());
        queue.pop_front();
        // The lambda's whole subtree is dropped, because children are appended only after this
        // test.
        if (is(node, Kind::Lambda)) continue;
        if (is(node, Kind::Call)) {
            // For `x = f(g())` with callees {"g"}, the f call does not match, its children are
            // queued, and g is found on a later step.
            const std::string callee = text_form(call_name(node));
            for (const std::string& wanted : callees) {
                if (callee != wanted) continue;
                return ImportTimeCall{callee, line_of(node)};
            }
        }
        append_children(node, queue);
    }
    return std::nullopt;
}

}  // namespace

py::set module_level_names(py::handle tree) {
    py::set names;
    auto visit = [&names](py::handle statement, bool in_class) {
        // Statements inside a class body are still traversed, so nested blocks are reached, but
        // their names are not added. The ClassDef itself is visited with its outer flag and binds
        // the class name.
        if (!in_class) add_bound_names(statement, names);
    };
    for_each_import_time_statement(get(tree, fields().body), visit);
    return names;
}

std::optional<ImportTimeCall> import_time_call(py::handle tree,
                                               const std::vector<std::string>& callees) {
    std::optional<ImportTimeCall> found;
    auto visit = [&](py::handle statement, bool) {
        // Once a call is found, later statements are still traversed but not searched, so the
        // first hit in statement order is the one kept.
        if (!found) found = call_in(statement, callees);
    };
    for_each_import_time_statement(get(tree, fields().body), visit);
    return found;
}

}  // namespace kit::syntax
