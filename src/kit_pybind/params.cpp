/*
 * Reads Python parameter values by kind and turns a value of the wrong kind into a TypeError
 * naming it and the type received, through wrong_kind. Params wraps an exact dict, and each typed
 * reader does a lookup with a fallback, then the matching as_* conversion, named by describe(key).
 * Integer keeps the Python int or None and converts only on get(); BoundInteger converts up front
 * for code that later runs without the GIL. numbers.Real, collections.abc.Mapping and math.trunc
 * are imported on first use into function statics and kept for the process.
 */
#include "kit/params.hpp"

#include <cmath>
#include <limits>

#include "kit/keep.hpp"
#include "kit/text.hpp"

namespace kit {

namespace {

[[noreturn]] void wrong_kind(py::handle value, std::string_view what, std::string_view kind) {
    throw py::type_error(std::string(what) + " must be " + std::string(kind) + ", got " +
                         type_name(value));
}

// The int and float checks answer the common cases without calling isinstance; bool passes as an
// int subclass.
bool is_real_number(py::handle value) {
    if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) return true;
    // Imported on the first call, which must hold the GIL; the reference is never released.
    static PyObject* const real = kit::keep_attribute("numbers", "Real").ptr();
    const int result = PyObject_IsInstance(value.ptr(), real);
    // A negative result means isinstance itself raised, and that Python error is passed on.
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

py::str key_object(std::string_view key) {
    return to_str(key);
}

}  // namespace

std::int64_t Integer::get() const {
    if (value_.is_none()) {
        throw py::type_error(what_ + " is None; an integer is needed here");
    }
    int overflow = 0;
    // overflow is set, and the result is not usable, when the int lies beyond long long; e.g.
    // 2**70 gives INT64_MAX and -2**70 gives INT64_MIN.
    const long long number = PyLong_AsLongLongAndOverflow(value_.ptr(), &overflow);
    if (overflow > 0) return std::numeric_limits<std::int64_t>::max();
    if (overflow < 0) return std::numeric_limits<std::int64_t>::min();
    // -1 is also a valid value, so only a pending error marks a failed conversion.
    if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
    return number;
}

std::string Integer::text() const {
    return text_form(value_);
}

BoundInteger::BoundInteger(const Integer& parameter)
    : parameter_(parameter),
      value_(parameter.is_none() ? std::nullopt : std::optional(parameter.get())) {}

std::int64_t BoundInteger::get() const {
    // Empty only for None: Integer::get reads the Python object, so the GIL is taken first, and
    // for None it always throws, so the dereference below runs only with a value.
    if (!value_) {
        py::gil_scoped_acquire gil;
        parameter_.get();
    }
    return *value_;
}

Integer as_integer(py::handle value, std::string_view what) {
    std::string name(what);
    if (value.is_none()) return Integer(py::none(), name);
    // Checked before PyLong_Check because bool is an int subclass; True is stored as the plain int
    // 1, not as a bool.
    if (PyBool_Check(value.ptr())) return Integer(py::int_(value.ptr() == Py_True ? 1 : 0), name);
    if (PyLong_Check(value.ptr())) return Integer(py::reinterpret_borrow<py::object>(value), name);
    // e.g. fractions.Fraction(7, 2) is a numbers.Real and goes on to truncation, while a str
    // raises TypeError.
    if (!is_real_number(value)) wrong_kind(value, what, "an integer");
    static py::handle const trunc = keep_attribute("math", "trunc");
    // Truncation goes toward zero: 3.5 gives 3 and -2.7 gives -2.
    py::object truncated = trunc(value);
    return Integer(py::int_(truncated), name);
}

double as_fraction(py::handle value, std::string_view what) {
    // None is refused first, so the TypeError reports NoneType rather than whatever a float
    // conversion would raise.
    if (value.is_none() || !is_real_number(value)) wrong_kind(value, what, "a number");
    // An int too large for a double makes this fail with OverflowError, which the next line passes
    // on.
    const double number = PyFloat_AsDouble(value.ptr());
    if (number == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    // float('nan') is refused here while infinities pass unchanged.
    return refuse_nan(number, what);
}

double refuse_nan(double number, std::string_view what) {
    if (std::isnan(number)) {
        throw py::value_error(std::string(what) + " is NaN; a number is needed");
    }
    return number;
}

py::object as_text(py::handle value, std::string_view what) {
    if (!value.is_none() && !is_text(value)) wrong_kind(value, what, "text or None");
    return py::reinterpret_borrow<py::object>(value);
}

py::object as_list(py::handle value, std::string_view what) {
    // The exact check refuses list subclasses as well as other sequences.
    if (!value.is_none() && !PyList_CheckExact(value.ptr()))
        wrong_kind(value, what, "a list or None");
    return py::reinterpret_borrow<py::object>(value);
}

py::object as_mapping(py::handle value, std::string_view what) {
    if (!value.is_none() && !PyDict_CheckExact(value.ptr())) {
        wrong_kind(value, what, "a mapping or None");
    }
    return py::reinterpret_borrow<py::object>(value);
}

bool as_truth(py::handle value) {
    const int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
}

py::object lookup(py::handle mapping, std::string_view key, py::handle fallback) {
    py::str key_text = key_object(key);
    // An exact dict is read directly; a dict subclass goes through get() below, so an overridden
    // get is honoured.
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* found = PyDict_GetItemWithError(mapping.ptr(), key_text.ptr());
        // The dict returns a borrowed reference, so borrowing adds the reference the caller owns.
        if (found != nullptr) return py::reinterpret_borrow<py::object>(found);
        // A null result with no error pending only means the key is absent.
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(fallback);
    }
    // An object with no get() raises AttributeError from here.
    return mapping.attr("get")(key_text, fallback);
}

py::object lookup(py::handle mapping, py::handle key, py::handle fallback) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* found = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (found != nullptr) return py::reinterpret_borrow<py::object>(found);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(fallback);
    }
    return mapping.attr("get")(key, fallback);
}

bool holds(py::handle container, py::handle item) {
    // A negative result means __contains__ or the iteration behind it raised.
    const int found = PySequence_Contains(container.ptr(), item.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

bool is_mapping(py::handle value) {
    // Dicts and their subclasses are accepted without the slower isinstance call.
    if (PyDict_Check(value.ptr())) return true;
    static PyObject* const mapping = kit::keep_attribute("collections.abc", "Mapping").ptr();
    const int result = PyObject_IsInstance(value.ptr(), mapping);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

void require_mapping(py::handle value, std::string_view what) {
    if (!is_mapping(value)) wrong_kind(value, what, "a mapping");
}

void require_plain_dict(py::handle value, std::string_view what) {
    if (!PyDict_CheckExact(value.ptr())) wrong_kind(value, what, "a plain dict");
}

void require_plain_list(py::handle value, std::string_view what) {
    if (!PyList_CheckExact(value.ptr())) wrong_kind(value, what, "a list");
}

Params::Params(py::handle params) {
    // Checked before storing, so params_ always holds an exact dict.
    require_plain_dict(params, "params");
    params_ = py::reinterpret_borrow<py::dict>(params);
}

std::string Params::describe(std::string_view key) {
    return "parameter '" + std::string(key) + "'";
}

bool Params::has(std::string_view key) const {
    // Hashing the key can raise, so a negative result is passed on as the Python error.
    const int found = PyDict_Contains(params_.ptr(), key_object(key).ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

py::object Params::get(std::string_view key, py::handle fallback) const {
    return lookup(params_, key, fallback);
}

Integer Params::integer(std::string_view key, py::handle fallback) const {
    return as_integer(get(key, fallback), describe(key));
}

double Params::fraction(std::string_view key, double fallback) const {
    // The fallback goes through the same conversion as a stored value, so a NaN fallback also
    // raises ValueError.
    return as_fraction(get(key, py::float_(fallback)), describe(key));
}

py::object Params::text(std::string_view key, py::handle fallback) const {
    return as_text(get(key, fallback), describe(key));
}

py::object Params::list(std::string_view key, py::handle fallback) const {
    return as_list(get(key, fallback), describe(key));
}

py::object Params::mapping(std::string_view key, py::handle fallback) const {
    return as_mapping(get(key, fallback), describe(key));
}

bool Params::truth(std::string_view key, bool fallback) const {
    // A missing key yields the fallback; a stored value uses Python truth, so the string "false"
    // reads as true.
    return as_truth(get(key, py::bool_(fallback)));
}

bool is_blank(py::handle text_or_none) {
    // is_text is checked first, so length is only applied to text; non-text values count as not
    // blank.
    return text_or_none.is_none() || (is_text(text_or_none) && length(text_or_none) == 0);
}

}  // namespace kit
