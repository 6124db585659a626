/*
 * Gives C++ code typed access to Python ast trees: each Kind maps to an ast class looked up once,
 * field names are interned strings, and breadth_first flattens a tree into a list of nodes.
 * Module-level analysis walks only statements that run at import time, using an explicit stack
 * over blocks: class bodies, other compound statements, exception handlers, match cases and the
 * else of a main guard, but never function bodies or the main guard's body. module_level_names
 * collects the names those statements bind outside classes, and import_time_call finds the first
 * call to a wanted name among their own expressions. Each node type's field list is read once and
 * cached.
 */
#include "kit/pysource/syntax.hpp"

#include <array>
#include <string>
#include <unordered_map>
#include <vector>

#include "kit/bind/keep.hpp"
#include "kit/bind/text.hpp"

namespace kit::syntax {

namespace {

// In the order of Kind.
constexpr std::array<const char*, 30> kKindNames = {
    "Module",
    "Import",
    "ImportFrom",
    "alias",
    "Assign",
    "Name",
    "Attribute",
    "Call",
    "keyword",
    "Constant",
    "JoinedStr",
    "ClassDef",
    "FunctionDef",
    "AsyncFunctionDef",
    "AnnAssign",
    "AugAssign",
    "For",
    "AsyncFor",
    "With",
    "AsyncWith",
    "If",
    "Compare",
    "Eq",
    "Tuple",
    "List",
    "Starred",
    "Lambda",
    "stmt",
    "ExceptHandler",
    "match_case",
};
// Ties the table length to the last Kind, so a Kind added without a name fails to compile; the
// order must still match Kind by hand.
static_assert(kKindNames.size() == static_cast<std::size_t>(Kind::match_case) + 1);

PyObject* kind_class(Kind kind) {
    // The classes are looked up on first use and kept, so the raw pointers stay valid for the life
    // of the process.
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

// PyObject_TypeCheck also accepts subclasses of ast.AST.
bool is_node(nb::handle value) {
    return PyObject_TypeCheck(value.ptr(), ast_base()) != 0;
}

nb::handle intern(const char* name) {
    // A failed interning raises the pending Python error instead of returning a null handle.
    PyObject* text = PyUnicode_InternFromString(name);
    if (text == nullptr) throw nb::python_error();
    return text;  // kept for the life of the process
}

// The `_fields` of each node type met, read once per type. The type itself is held so that
// its address can never be reused by another type.
struct TypeFields {
    nb::object type;
    std::vector<nb::object> names;
};

const std::vector<nb::object>& field_names_of(nb::handle node) {
    // Allocated and never destroyed, so the Python objects it holds are not released during static
    // destruction at process exit.
    static auto* const cache = new std::unordered_map<PyTypeObject*, TypeFields>();
    PyTypeObject* type = Py_TYPE(node.ptr());
    auto found = cache->find(type);
    // A reference into an unordered_map element stays valid across later insertions and rehashes.
    if (found != cache->end()) return found->second.names;
    static nb::handle const fields_attribute = intern("_fields");
    TypeFields entry{nb::borrow<nb::object>(reinterpret_cast<PyObject*>(type)), {}};
    for (nb::handle name : node.attr(fields_attribute)) {
        entry.names.push_back(nb::borrow<nb::object>(name));
    }
    // The entry is inserted only after `_fields` was fully read, so an error while reading it
    // caches nothing.
    return cache->emplace(type, std::move(entry)).first->second.names;
}

// getattr(node, field), or a null object when the node lacks the field (ast.iter_fields skips
// such fields).
nb::object optional_field(nb::handle node, nb::handle field) {
    PyObject* value = PyObject_GetAttr(node.ptr(), field.ptr());
    if (value != nullptr) return nb::steal<nb::object>(value);
    // Only a missing attribute becomes a null object; any other error raised by getattr
    // propagates.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return nb::object();
}

}  // namespace

// A null handle is no node of any kind; PyObject_IsInstance returns -1 with an error set, which is
// raised.
bool is(nb::handle node, Kind kind) {
    if (!node) return false;
    const int result = PyObject_IsInstance(node.ptr(), kind_class(kind));
    if (result < 0) throw nb::python_error();
    return result == 1;
}

const FieldNames& fields() {
    // Built once on first call; each name is an interned str kept for the life of the process.
    static const FieldNames names{
        intern("id"),     intern("attr"),        intern("func"),
        intern("args"),   intern("keywords"),    intern("names"),
        intern("module"), intern("name"),        intern("targets"),
        intern("value"),  intern("arg"),         intern("decorator_list"),
        intern("body"),   intern("target"),      intern("asname"),
        intern("elts"),   intern("items"),       intern("optional_vars"),
        intern("test"),   intern("orelse"),      intern("left"),
        intern("ops"),    intern("comparators"), intern("lineno"),
    };
    return names;
}

nb::object get(nb::handle node, nb::handle field) {
    PyObject* value = PyObject_GetAttr(node.ptr(), field.ptr());
    // Unlike optional_field, a missing field raises here.
    if (value == nullptr) throw nb::python_error();
    return nb::steal<nb::object>(value);
}

// Queues the same children ast.iter_child_nodes gives: node-valued fields and the node items of
// list fields; non-node list items such as plain strings are skipped.
void append_children(nb::handle node, std::deque<nb::object>& queue) {
    // A reference into the cache stays valid when later types are added (no element moves).
    const std::vector<nb::object>& names = field_names_of(node);
    for (const nb::object& name : names) {
        nb::object value = optional_field(node, name);
        if (!value) continue;
        if (is_node(value)) {
            queue.push_back(std::move(value));
        } else if (PyList_Check(value.ptr())) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.ptr()); ++i) {
                nb::handle item = PyList_GET_ITEM(value.ptr(), i);
                if (is_node(item)) queue.push_back(nb::borrow<nb::object>(item));
            }
        }
    }
}

// The nodes come back in the order the walk visits them, each node once.
Nodes breadth_first(nb::handle root) {
    Nodes nodes;
    walk(root, [&nodes](const nb::object& node) {
        nodes.push_back(node);
        return false;
    });
    return nodes;
}

bool equals(nb::handle value, const char* expected) {
    // A null or non-str value never equals; the comparison is against an ASCII C string.
    if (!value || !PyUnicode_Check(value.ptr())) return false;
    return PyUnicode_CompareWithASCIIString(value.ptr(), expected) == 0;
}

nb::object constant_text(nb::handle node) {
    // Only text constants give a value: `1`, `b"x"` or `None` give a null object, as does any
    // non-Constant node.
    if (!is(node, Kind::Constant)) return nb::object();
    nb::object value = get(node, fields().value);
    if (!PyUnicode_Check(value.ptr())) return nb::object();
    return value;
}

// `f()` gives "f" and `a.b.f()` gives "f"; any other callee, such as `g()()` or `x[0]()`, gives
// the empty str.
nb::object call_name(nb::handle call) {
    nb::object callee = get(call, fields().func);
    if (is(callee, Kind::Name)) return get(callee, fields().id);
    if (is(callee, Kind::Attribute)) return get(callee, fields().attr);
    return nb::str("");
}

bool is_call_of(nb::handle node, const char* name) {
    return is(node, Kind::Call) && equals(call_name(node), name);
}

bool has_call_of(const Nodes& nodes, const char* name) {
    for (const nb::object& node : nodes) {
        if (is_call_of(node, name)) return true;
    }
    return false;
}

void add_name(nb::set& names, nb::handle name) {
    if (PySet_Add(names.ptr(), name.ptr()) != 0) throw nb::python_error();
}

nb::object from_module(nb::handle import_from) {
    nb::object module = get(import_from, fields().module);
    // `from . import x` has module None and gives a null object, as does an empty module name.
    if (!PyUnicode_Check(module.ptr()) || PyUnicode_GET_LENGTH(module.ptr()) == 0) {
        return nb::object();
    }
    return module;
}

nb::str from_import_line(nb::handle import_from, nb::handle module) {
    // Aliases are dropped: `from a import b as c, d` gives "from a import b, d".
    std::string line = "from " + utf8(module) + " import ";
    bool first = true;
    for (nb::handle alias : get(import_from, fields().names)) {
        if (!first) line += ", ";
        first = false;
        line += text_form(get(alias, fields().name));
    }
    return to_str(line);
}

namespace {

// Accepts `__name__ == "__main__"` in either order with exactly one `==`; `a == b == c` or `!=`
// are refused.
bool is_main_guard(nb::handle test) {
    const auto& f = fields();
    if (!is(test, Kind::Compare)) return false;
    nb::list ops(get(test, f.ops));
    nb::list comparators(get(test, f.comparators));
    if (ops.size() != 1 || comparators.size() != 1 || !is(ops[0], Kind::Eq)) return false;
    nb::object left = get(test, f.left);
    nb::object right = comparators[0];
    auto names_module = [&f](nb::handle node) {
        return is(node, Kind::Name) && equals(get(node, f.id), "__name__");
    };
    // constant_text is null for a constant that is not text (`if x == 1:`).
    auto is_main = [](nb::handle node) { return equals(constant_text(node), "__main__"); };
    return (names_module(left) && is_main(right)) || (is_main(left) && names_module(right));
}

bool is_definition(nb::handle statement) {
    return is(statement, Kind::FunctionDef) || is(statement, Kind::AsyncFunctionDef);
}

// A block of statements still to visit, read through its own copy.
struct Block {
    // A tuple copy of the statement list, so the walk reads a fixed sequence; `next` indexes the
    // next statement to visit and `in_class` marks a class body.
    nb::tuple statements;
    Py_ssize_t next = 0;
    bool in_class = false;
};

Block block_of(nb::handle statements, bool in_class) {
    PyObject* copy = PySequence_Tuple(statements.ptr());
    if (copy == nullptr) throw nb::python_error();
    return {nb::steal<nb::tuple>(copy), 0, in_class};
}

// The blocks nested in a statement that run when it runs, in source order: a class body (in a
// class), the `else` of a main guard, the statement lists of any other compound statement and
// the bodies of its exception handlers and match cases. Function bodies run later.
std::vector<Block> nested_blocks(nb::handle statement, bool in_class) {
    const auto& f = fields();
    std::vector<Block> blocks;
    // Function bodies run only when called, so definitions add no block.
    if (is_definition(statement)) return blocks;
    if (is(statement, Kind::ClassDef)) {
        blocks.push_back(block_of(get(statement, f.body), true));
        return blocks;
    }
    // On import `__name__` is the module name, not "__main__", so only the guard's else runs and
    // its body is left out.
    if (is(statement, Kind::If) && is_main_guard(get(statement, f.test))) {
        blocks.push_back(block_of(get(statement, f.orelse), in_class));
        return blocks;
    }
    for (const nb::object& name : field_names_of(statement)) {
        nb::object value = optional_field(statement, name);
        // A list field's role is judged by its first item; an empty list adds nothing.
        if (!value || !PyList_Check(value.ptr()) || PyList_GET_SIZE(value.ptr()) == 0) continue;
        nb::object first = nb::borrow<nb::object>(PyList_GET_ITEM(value.ptr(), 0));
        // Kind::stmt is the base class ast.stmt, so any statement list counts: an If's body and
        // orelse, a loop's body and else, a Try's body, else and finally.
        if (is(first, Kind::stmt)) {
            blocks.push_back(block_of(value, in_class));
        } else if (is(first, Kind::ExceptHandler) || is(first, Kind::match_case)) {
            // Each handler or case body becomes a block of its own, keeping the enclosing
            // `in_class`.
            const nb::tuple clauses = block_of(value, in_class).statements;
            for (nb::handle clause : clauses) {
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
void for_each_import_time_statement(nb::handle module_body, Visit& visit) {
    std::vector<Block> stack;
    stack.push_back(block_of(module_body, false));
    while (!stack.empty()) {
        Block& top = stack.back();
        // An exhausted block is dropped and the walk resumes in the block beneath it.
        if (top.next >= static_cast<Py_ssize_t>(top.statements.size())) {
            stack.pop_back();
            continue;
        }
        nb::object statement = top.statements[top.next++];
        // Read before the pushes below, which may reallocate the stack and leave `top` dangling.
        const bool in_class = top.in_class;
        visit(statement, in_class);
        std::vector<Block> nested = nested_blocks(statement, in_class);
        // Blocks are pushed last-first so the first one is on top and visited next; for `if a: x`
        // with `else: y`, x is visited before y, giving source order.
        for (auto block = nested.rbegin(); block != nested.rend(); ++block) {
            stack.push_back(std::move(*block));
        }
    }
}

// Tuple and list targets recurse into their elements, a starred target into its value; attribute
// and subscript targets bind no name.
void add_target_names(nb::handle target, nb::set& names) {
    const auto& f = fields();
    if (is(target, Kind::Name)) {
        add_name(names, get(target, f.id));
    } else if (is(target, Kind::Tuple) || is(target, Kind::List)) {
        for (nb::handle element : get(target, f.elts)) add_target_names(element, names);
    } else if (is(target, Kind::Starred)) {
        add_target_names(get(target, f.value), names);
    }
}

void add_import_names(nb::handle statement, bool from_import, nb::set& names) {
    const auto& f = fields();
    // An alias with `as` binds that name; `from m import *` is skipped because its names are not
    // known from the tree.
    for (nb::handle alias : get(statement, f.names)) {
        nb::object bound = get(alias, f.asname);
        if (bound.is_none()) {
            bound = get(alias, f.name);
            if (equals(bound, "*")) continue;
            // `import a.b` binds `a`.
            if (!from_import) bound = bound.attr("partition")(".")[nb::int_(0)];
        }
        add_name(names, bound);
    }
}

void add_bound_names(nb::handle statement, nb::set& names) {
    const auto& f = fields();
    // Only statements that bind names themselves count; names bound inside expressions are not
    // looked for.
    if (is_definition(statement) || is(statement, Kind::ClassDef)) {
        add_name(names, get(statement, f.name));
    } else if (is(statement, Kind::Assign)) {
        for (nb::handle target : get(statement, f.targets)) add_target_names(target, names);
    } else if (is(statement, Kind::AnnAssign)) {
        // `x: int` alone only annotates.
        if (!get(statement, f.value).is_none()) add_target_names(get(statement, f.target), names);
    } else if (is(statement, Kind::AugAssign) || is(statement, Kind::For) ||
               is(statement, Kind::AsyncFor)) {
        add_target_names(get(statement, f.target), names);
    } else if (is(statement, Kind::With) || is(statement, Kind::AsyncWith)) {
        for (nb::handle item : get(statement, f.items)) {
            nb::object target = get(item, f.optional_vars);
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
void push_own_expressions(nb::handle statement, std::deque<nb::object>& queue) {
    for (const nb::object& name : field_names_of(statement)) {
        nb::object value = optional_field(statement, name);
        if (!value) continue;
        if (is_node(value)) {
            queue.push_back(std::move(value));
        } else if (PyList_Check(value.ptr())) {
            nb::list items(value);
            // Lists of statements, handlers or cases are nested blocks, visited by the block walk
            // and left out here.
            if (items.empty() || is(items[0], Kind::stmt) || is(items[0], Kind::ExceptHandler) ||
                is(items[0], Kind::match_case)) {
                continue;
            }
            for (nb::handle item : items) {
                if (is_node(item)) queue.push_back(nb::borrow<nb::object>(item));
            }
        }
    }
}

// The line a node starts on; 0 for a node built without one.
long line_of(nb::handle node) {
    nb::object line = optional_field(node, fields().lineno);
    if (!line || !PyLong_Check(line.ptr())) return 0;
    // A line number too large for a long also gives 0, after clearing the overflow error.
    const long value = PyLong_AsLong(line.ptr());
    if (value == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return 0;
    }
    return value;
}

// The first call of one of `callees` among the statement's own expressions, breadth-first; a
// lambda's body runs later and is not looked into.
std::optional<ImportTimeCall> call_in(nb::handle statement,
                                      const std::vector<std::string>& callees) {
    std::deque<nb::object> queue;
    push_own_expressions(statement, queue);
    while (!queue.empty()) {
        nb::object node = std::move(queue.front());
        queue.pop_front();
        // Neither a lambda nor anything inside it is queued, since its body runs only when called.
        if (is(node, Kind::Lambda)) continue;
        if (is(node, Kind::Call)) {
            // The first call in breadth-first order that matches any wanted name wins; the order
            // of `callees` gives no priority.
            const std::string callee = text_form(call_name(node));
            for (const std::string& wanted : callees) {
                if (callee != wanted) continue;
                return ImportTimeCall{callee, line_of(node)};
            }
        }
        // A call that did not match is searched further, so `f(g())` finds g when g is wanted.
        append_children(node, queue);
    }
    return std::nullopt;
}

}  // namespace

nb::set module_level_names(nb::handle tree) {
    nb::set names;
    // Statements inside class bodies, nested classes included, bind class attributes rather than
    // module names, so they are skipped.
    auto visit = [&names](nb::handle statement, bool in_class) {
        if (!in_class) add_bound_names(statement, names);
    };
    for_each_import_time_statement(get(tree, fields().body), visit);
    return names;
}

std::optional<ImportTimeCall> import_time_call(nb::handle tree,
                                               const std::vector<std::string>& callees) {
    std::optional<ImportTimeCall> found;
    auto visit = [&](nb::handle statement, bool) {
        // Once a call is found, later statements are still walked but not searched, so the
        // earliest statement in walk order supplies the result.
        if (!found) found = call_in(statement, callees);
    };
    for_each_import_time_statement(get(tree, fields().body), visit);
    return found;
}

}  // namespace kit::syntax
