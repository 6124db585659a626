// result_shape: the last message of a run must be one JSON text and, when a schema is given,
// match it. The schema language is a small subset: `type`, and on object nodes `required` and
// `properties`.

#include <nanobind/nanobind.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "kit/bind/errors.hpp"
#include "kit/bind/keep.hpp"
#include "kit/bind/module.hpp"
#include "kit/bind/params.hpp"
#include "kit/bind/pyclass.hpp"
#include "kit/bind/registered.hpp"
#include "kit/bind/result.hpp"
#include "kit/bind/stack_room.hpp"
#include "kit/bind/text.hpp"
#include "kit/search/unicode.hpp"
#include "kit/store/views.hpp"

namespace nb = nanobind;

namespace {

constexpr const char* kName = "result_shape";
constexpr std::size_t kQuotedContent = 100;

constexpr kit::Parameter kParameters[] = {
    {.key = "schema",
     .kind = kit::Kind::mapping,
     .doc = "a JSON Schema object to validate against. Understood keywords:\n"
            "type, and on objects required and properties; every other keyword is ignored.",
     .fallback = kit::empty_mapping()},
};

const kit::ParameterDoc kDoc = {
    .before = R"(Check that the final message can be parsed as JSON and matches a schema.

)",
    .parameters = kParameters,
};

const char* const kValidateDoc = R"(The first mismatch of `data` against `schema`, or None.

Nested mismatches are prefixed with "field '<name>': " per level.
)";

// Parsing goes through the host's json module, so the JSON accepted is exactly Python's.
nb::handle json_loads() {
    static nb::handle const loads = kit::keep_attribute("json", "loads");
    return loads;
}

nb::handle json_decode_error() {
    static nb::handle const error = kit::keep_attribute("json", "JSONDecodeError");
    return error;
}

// Whether `data` is of the JSON type `name`; nothing when the name is not one of ours.
std::optional<bool> has_type(std::string_view name, nb::handle data) {
    PyObject* value = data.ptr();
    if (name == "object") return PyDict_Check(value);
    if (name == "array") return PyList_Check(value);
    if (name == "string") return PyUnicode_Check(value);
    if (name == "number") return PyLong_Check(value) || PyFloat_Check(value);
    if (name == "integer") return PyLong_Check(value);  // true and false included
    if (name == "boolean") return PyBool_Check(value);
    if (name == "null") return data.is_none();
    return std::nullopt;
}

// Deep data must meet RecursionError, never the end of the C stack. The interpreter's own
// recursion check does not bound C recursion the same way on every version, so the nesting is
// also counted here: no deeper than the recursion limit, and never deeper than the stack holds.
thread_local int validation_depth = 0;

class RecursionGuard {
  public:
    RecursionGuard() {
        if (validation_depth >= Py_GetRecursionLimit() || kit::stack_nearly_full()) {
            PyErr_SetString(PyExc_RecursionError,
                            "maximum recursion depth exceeded while validating against a schema");
            throw nb::python_error();
        }
        if (Py_EnterRecursiveCall(" while validating against a schema") != 0) {
            throw nb::python_error();
        }
        ++validation_depth;
    }
    ~RecursionGuard() {
        --validation_depth;
        Py_LeaveRecursiveCall();
    }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// The type named by a present and truthy `type`, or nothing when no type test applies.
std::optional<std::string> type_name_of(nb::handle type) {
    if (!kit::as_truth(type)) return std::nullopt;
    if (PyList_Check(type.ptr()) || PyDict_Check(type.ptr()) || PyObject_Hash(type.ptr()) == -1) {
        PyErr_Clear();
        throw kit::type_error("schema 'type' must be a type name, got " + kit::type_name(type));
    }
    if (!kit::is_text(type)) return std::nullopt;
    return kit::utf8(type);
}

std::optional<std::string> validate(nb::handle data, nb::handle schema, const std::string& what);

std::optional<std::string> first_missing(nb::handle data, nb::handle required) {
    // A copy: testing membership may run a key's own __eq__, which could change the list.
    nb::list names = nb::steal<nb::list>(PyList_GetSlice(required.ptr(), 0, PY_SSIZE_T_MAX));
    if (!names) throw nb::python_error();
    for (nb::handle name : names) {
        const int present = PyDict_Contains(data.ptr(), name.ptr());
        if (present < 0) throw nb::python_error();
        if (present == 0) return "required field '" + kit::text_form(name) + "' is missing";
    }
    return std::nullopt;
}

std::optional<std::string> first_field_mismatch(nb::handle data, nb::handle properties) {
    nb::list fields = nb::steal<nb::list>(PyDict_Items(properties.ptr()));
    if (!fields) throw nb::python_error();
    for (nb::handle item : fields) {
        nb::handle field = PyTuple_GET_ITEM(item.ptr(), 0);
        PyObject* found = PyDict_GetItemWithError(data.ptr(), field.ptr());
        if (found == nullptr) {
            if (PyErr_Occurred()) throw nb::python_error();
            continue;
        }
        // Held before the name is written: str() of the field may run code that changes `data`.
        nb::object value = nb::borrow<nb::object>(found);
        const std::string name = kit::text_form(field);
        std::optional<std::string> nested =
            validate(value, PyTuple_GET_ITEM(item.ptr(), 1), "schema of field '" + name + "'");
        if (nested) return "field '" + name + "': " + *nested;
    }
    return std::nullopt;
}

std::optional<std::string> validate(nb::handle data, nb::handle schema, const std::string& what) {
    RecursionGuard guard;
    kit::require_plain_dict(schema, what);
    std::optional<std::string> type = type_name_of(kit::lookup(schema, "type", nb::none()));
    if (type) {
        std::optional<bool> matches = has_type(*type, data);
        if (matches && !*matches) {
            return "expected type '" + *type + "', got '" + kit::type_name(data) + "'";
        }
    }
    if (type != "object" || !PyDict_Check(data.ptr())) return std::nullopt;
    nb::object properties =
        kit::as_mapping(kit::lookup(schema, "properties", nb::dict()), what + " 'properties'");
    nb::object required =
        kit::as_list(kit::lookup(schema, "required", nb::list()), what + " 'required'");
    if (required.is_none()) throw kit::type_error(what + " 'required' is None; a list is needed");
    if (std::optional<std::string> missing = first_missing(data, required)) return missing;
    if (properties.is_none()) {
        throw kit::type_error(what + " 'properties' is None; a mapping is needed");
    }
    return first_field_mismatch(data, properties);
}

nb::object validate_schema(nb::object data, nb::object schema) {
    std::optional<std::string> mismatch = validate(data, schema, "schema");
    if (!mismatch) return nb::none();
    return kit::to_str(*mismatch);
}

nb::object failure_at(const kit::Messages& messages, std::size_t i, const std::string& details) {
    nb::list evidence;
    evidence.append(messages.object(i));
    return kit::make_result(kName, false, details, evidence, messages.turn(i));
}

// The content as the str object it is, for json.loads; "" when absent.
nb::object content_object(const kit::Messages& messages, std::size_t i) {
    const kit::Value& content = messages[i].content();
    return content.is_absent() ? nb::str("") : content.object();
}

nb::object check(nb::object trace, nb::object, nb::object params_object) {
    kit::Params params(params_object, kParameters);
    nb::object schema = params.mapping("schema");
    const kit::Messages messages(trace);
    if (messages.size() == 0) {
        return kit::make_result(kName, false,
                                "Trace contains no messages; cannot check result shape.");
    }
    const std::size_t last = messages.size() - 1;
    const std::string_view content = messages.content(last);
    nb::object parsed;
    try {
        parsed = json_loads()(content_object(messages, last));
    } catch (nb::python_error& error) {
        if (!error.matches(json_decode_error())) throw;
        return failure_at(
            messages, last,
            "Final output is not valid JSON: '" + kit::cut(content, kQuotedContent) + "'");
    }
    if (!schema.is_none() && nb::len(schema) > 0) {
        if (std::optional<std::string> mismatch = validate(parsed, schema, "schema")) {
            return failure_at(messages, last,
                              "Final output failed schema validation: " + *mismatch);
        }
    }
    return kit::make_result(kName, true, "Final output is valid JSON and matches the schema.");
}

}  // namespace

KORVALE_MODULE(result_shape, module) {
    module.doc() = "The result_shape property checker.";
    kit::import_module(module, "json");
    kit::ClassBuilder builder =
        kit::checker_class(module, "ResultShapeChecker", kName, kDoc, &check);
    builder.static_method("_validate_schema", "(data, schema)", kValidateDoc, &validate_schema,
                          nb::arg("data").none(), nb::arg("schema").none());
    kit::finish_checker(builder);
}
