/*
 * Gives checkers native helpers over Python `ast` trees: kind tests against the `ast` module's
 * classes, field reads by interned name, and a walk whose queue grows by each node's child nodes
 * in `_fields` order. The kind classes, the AST base type, the field name strings and each node
 * type's `_fields` are fetched once and kept for the process, so later walks pay only attribute
 * reads. The higher-level helpers (call names, string constants, `from ... import` lines) are
 * built from `get` and `is`. A Python error becomes py::error_already_set, except a field a node
 * lacks, which the walk skips.
 */
#include "kit/syntax.hpp"

#include <array>
#include <string>
#include <unordered_map>

#include "kit/keep.hpp"
#include "kit/text.hpp"

namespace kit::syntax {

namespace {

// kind_class indexes this array by the numeric value of a Kind, so the order here must match the
// order of Kind's values.
constexpr std::array<const char*, 14> kKindNames = {
    "Module", "Import",  "ImportFrom", "alias",     "Assign",   "Name",        "Attribute",
    "Call",   "keyword", "Constant",   "JoinedStr", "ClassDef", "FunctionDef", "AsyncFunctionDef",
};

PyObject* kind_class(Kind kind) {
    // Looked up on the first call only; every later call reuses the same pointers.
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

// A type check against ast.AST and its subtypes that runs no Python code and cannot raise, unlike
// `is`.
bool is_node(py::handle value) {
    return PyObject_TypeCheck(value.ptr(), ast_base()) != 0;
}

// The reference made here is never released, so the handle stays valid for the life of the
// process; a failed interning throws.
py::handle intern(const char* name) {
    PyObject* text = PyUnicode_InternFromString(name);
    if (text == nullptr) throw py::error_already_set();
    return text;  // kept for the life of the process
}

// The `_fields` of each node type met, read once per type. The type itself is held so that
// its address can never be reused by another type.
struct TypeFields {
    py::object type;
    std::vector<py::object> names;
};

const std::vector<py::object>& field_names_of(py::handle node) {
    // Allocated and never freed, so the py::objects it holds are never released during static
    // destruction.
    static auto* const cache = new std::unordered_map<PyTypeObject*, TypeFields>();
    PyTypeObject* type = Py_TYPE(node.ptr());
    auto found = cache->find(type);
    if (found != cache->end()) return found->second.names;
    // `_fields` is read off the first node met of each type and kept for every later node of that
    // type.
    static py::handle const fields_attribute = intern("_fields");
    TypeFields entry{py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(type)), {}};
    for (py::handle name : node.attr(fields_attribute)) {
        entry.names.push_back(py::reinterpret_borrow<py::object>(name));
    }
    // unordered_map keeps an element's address through rehashing, so the returned reference stays
    // valid as more types are added.
    return cache->emplace(type, std::move(entry)).first->second.names;
}

// getattr(node, field), or a null object when the node lacks the field (ast.iter_fields skips
// such fields).
py::object optional_field(py::handle node, py::handle field) {
    // Only an AttributeError means the field is absent; any other error is thrown.
    PyObject* value = PyObject_GetAttr(node.ptr(), field.ptr());
    if (value != nullptr) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

}  // namespace

// Unlike is_node, PyObject_IsInstance honours __instancecheck__ and may run Python code; its -1
// for a failure becomes a throw.
bool is(py::handle node, Kind kind) {
    const int result = PyObject_IsInstance(node.ptr(), kind_class(kind));
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// Interned once, in the order of FieldNames' members.
const FieldNames& fields() {
    static const FieldNames names{
        intern("id"),       intern("attr"),  intern("func"),   intern("args"),
        intern("keywords"), intern("names"), intern("module"), intern("name"),
        intern("targets"),  intern("value"), intern("arg"),    intern("decorator_list"),
        intern("body"),
    };
    return names;
}

// Unlike optional_field, a missing field throws here.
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
        if (!value) continue;
        // A node field is queued itself, and a list field queues only its node items; every other
        // value (a string, None, a tuple) adds nothing. For a Call, `func` comes first, then each
        // node in `args`.
        if (is_node(value)) {
            queue.push_back(std::move(value));
        } else if (PyList_Check(value.ptr())) {
            // PyList_GET_ITEM returns a borrowed reference, so the queued object takes its own.
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.ptr()); ++i) {
                py::handle item = PyList_GET_ITEM(value.ptr(), i);
                if (is_node(item)) queue.push_back(py::reinterpret_borrow<py::object>(item));
            }
        }
    }
}

Nodes breadth_first(py::handle root) {
    Nodes nodes;
    walk(root, [&nodes](const py::object& node) {
        nodes.push_back(node);
        return false;
    });
    return nodes;
}

// A value that is not a str never equals, so a null or "" call name matches no non-empty name.
bool equals(py::handle value, const char* expected) {
    if (!PyUnicode_Check(value.ptr())) return false;
    return PyUnicode_CompareWithASCIIString(value.ptr(), expected) == 0;
}

// Null when the node is not a Constant or holds a non-str value, as with Constant(3).
py::object constant_text(py::handle node) {
    if (!is(node, Kind::Constant)) return py::object();
    py::object value = get(node, fields().value);
    if (!PyUnicode_Check(value.ptr())) return py::object();
    return value;
}

// `f(x)` gives "f" and `a.b.f(x)` gives "f"; a call of anything else, such as `x[0]()`, gives "".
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

// A relative `from . import x` has a `module` of None, which gives null here, as does an empty
// string.
py::object from_module(py::handle import_from) {
    py::object module = get(import_from, fields().module);
    if (!PyUnicode_Check(module.ptr()) || PyUnicode_GET_LENGTH(module.ptr()) == 0) {
        return py::object();
    }
    return module;
}

// Builds "from m import a, b" from each alias's `name`; an `as` name is left out.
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

}  // namespace kit::syntax
