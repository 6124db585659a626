#include "kit/result.hpp"

#include <initializer_list>

#include "kit/keep.hpp"
#include "kit/text.hpp"

namespace kit {

namespace {

py::handle result_class() {
    static py::handle const cls = keep_attribute("korvale.properties.base", "PropertyResult");
    return cls;
}

// The keyword names of a result: the three every result has, then `extra`. Interned, so that
// the initialiser matches them to its parameters by identity.
py::handle keyword_names(std::initializer_list<const char*> extra) {
    py::tuple names(3 + extra.size());
    std::size_t i = 0;
    auto add = [&](const char* name) {
        PyObject* interned = PyUnicode_InternFromString(name);
        if (interned == nullptr) throw py::error_already_set();
        names[i++] = py::reinterpret_steal<py::object>(interned);
    };
    for (const char* name : {"property_name", "passed", "details"}) add(name);
    for (const char* name : extra) add(name);
    return keep(std::move(names));
}

// PropertyResult(property_name=..., passed=..., details=..., <names>=<values>), called without
// building a dict of the keywords: every check ends here.
py::object call_result(py::handle names, std::string_view property_name, bool passed,
                       std::string_view details, std::initializer_list<py::handle> values) {
    py::str name = to_str(property_name);
    py::str text = to_str(details);
    // The first slot is free for the callee's own use (PY_VECTORCALL_ARGUMENTS_OFFSET).
    PyObject* arguments[6] = {nullptr, name.ptr(), passed ? Py_True : Py_False, text.ptr()};
    std::size_t count = 3;
    for (py::handle value : values) arguments[1 + count++] = value.ptr();
    PyObject* result = PyObject_Vectorcall(result_class().ptr(), arguments + 1,
                                           PY_VECTORCALL_ARGUMENTS_OFFSET, names.ptr());
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

}  // namespace

py::object make_result(std::string_view property_name, bool passed, std::string_view details) {
    static py::handle const names = keyword_names({});
    return call_result(names, property_name, passed, details, {});
}

py::object make_result(std::string_view property_name, bool passed, std::string_view details,
                       py::list evidence, py::handle turn) {
    static py::handle const names = keyword_names({"evidence", "turn"});
    return call_result(names, property_name, passed, details, {evidence, turn});
}

py::object make_result_at_turn(std::string_view property_name, bool passed,
                               std::string_view details, py::handle turn) {
    static py::handle const names = keyword_names({"turn"});
    return call_result(names, property_name, passed, details, {turn});
}

}  // namespace kit
