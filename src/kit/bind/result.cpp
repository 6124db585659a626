#include "kit/bind/result.hpp"

#include <initializer_list>

#include "kit/bind/keep.hpp"
#include "kit/bind/text.hpp"

namespace kit {

namespace {

nb::handle result_class() {
    static nb::handle const cls = keep_attribute("korvale.properties.base", "PropertyResult");
    return cls;
}

// The keyword names of a result: the three every result has, then `extra`. Interned, so that
// the initialiser matches them to its parameters by identity.
nb::handle keyword_names(std::initializer_list<const char*> extra) {
    nb::object names = nb::steal(PyTuple_New(static_cast<Py_ssize_t>(3 + extra.size())));
    if (!names) throw nb::python_error();
    Py_ssize_t i = 0;
    auto add = [&](const char* name) {
        PyObject* interned = PyUnicode_InternFromString(name);
        if (interned == nullptr) throw nb::python_error();
        PyTuple_SET_ITEM(names.ptr(), i++, interned);
    };
    for (const char* name : {"property_name", "passed", "details"}) add(name);
    for (const char* name : extra) add(name);
    return keep(std::move(names));
}

// PropertyResult(property_name=..., passed=..., details=..., <names>=<values>), called without
// building a dict of the keywords: every check ends here.
nb::object call_result(nb::handle names, std::string_view property_name, bool passed,
                       std::string_view details, std::initializer_list<nb::handle> values) {
    nb::str name = to_str(property_name);
    nb::str text = to_str(details);
    // The first slot is free for the callee's own use (PY_VECTORCALL_ARGUMENTS_OFFSET).
    PyObject* arguments[6] = {nullptr, name.ptr(), passed ? Py_True : Py_False, text.ptr()};
    std::size_t count = 3;
    for (nb::handle value : values) arguments[1 + count++] = value.ptr();
    PyObject* result = PyObject_Vectorcall(result_class().ptr(), arguments + 1,
                                           PY_VECTORCALL_ARGUMENTS_OFFSET, names.ptr());
    if (result == nullptr) throw nb::python_error();
    return nb::steal<nb::object>(result);
}

}  // namespace

nb::object make_result(std::string_view property_name, bool passed, std::string_view details) {
    static nb::handle const names = keyword_names({});
    return call_result(names, property_name, passed, details, {});
}

nb::object make_result(std::string_view property_name, bool passed, std::string_view details,
                       nb::list evidence, nb::handle turn) {
    static nb::handle const names = keyword_names({"evidence", "turn"});
    return call_result(names, property_name, passed, details, {evidence, turn});
}

nb::object make_result_at_turn(std::string_view property_name, bool passed,
                               std::string_view details, nb::handle turn) {
    static nb::handle const names = keyword_names({"turn"});
    return call_result(names, property_name, passed, details, {turn});
}

}  // namespace kit
