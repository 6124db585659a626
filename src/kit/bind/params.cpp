/*
 * Checks and converts Python parameter values for checkers and faults. Each conversion raises a
 * TypeError or ValueError that names the parameter and, for a wrong kind, the type received.
 * Params owns a borrowed plain dict and its declared table. Each typed reader first resolves the
 * key through get(), using the caller's default or the declared one, then passes the value to the
 * matching as_* converter with the "parameter 'key'" label from describe(). lookup() is also used
 * on the entries inside params.
 */
#include "kit/bind/params.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "kit/bind/errors.hpp"
#include "kit/bind/keep.hpp"
#include "kit/bind/python_thread.hpp"
#include "kit/bind/text.hpp"

namespace kit {

namespace {

[[noreturn]] void wrong_kind(nb::handle value, std::string_view what, std::string_view kind) {
    throw type_error(std::string(what) + " must be " + std::string(kind) + ", got " +
                     kit::type_name(value));
}

// PyLong_Check also admits bool, since bool subclasses int. The numbers.Real class is looked up
// once and cached in a function-local static, so only other kinds of value pay for the isinstance
// call.
bool is_real_number(nb::handle value) {
    if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) return true;
    static PyObject* const real = kit::keep_attribute("numbers", "Real").ptr();
    const int result = PyObject_IsInstance(value.ptr(), real);
    if (result < 0) throw nb::python_error();
    return result == 1;
}

nb::str key_object(std::string_view key) {
    return to_str(key);
}

}  // namespace

std::int64_t Integer::get() const {
    if (value_.is_none()) {
        throw type_error(what_ + " is None; an integer is needed here");
    }
    // PyLong_AsLongLongAndOverflow returns -1 both on overflow and on error. So overflow is tested
    // first and turned into a clamp, for example 2**70 becomes INT64_MAX. A plain -1 means an
    // error only when an exception is pending.
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(value_.ptr(), &overflow);
    if (overflow > 0) return std::numeric_limits<std::int64_t>::max();
    if (overflow < 0) return std::numeric_limits<std::int64_t>::min();
    if (number == -1 && PyErr_Occurred()) throw nb::python_error();
    return number;
}

std::string Integer::text() const {
    return text_form(value_);
}

// value_ stays empty only for None, and the constructor holds the GIL, so reading the number here
// keeps later get() calls from touching Python.
BoundInteger::BoundInteger(const Integer& parameter)
    : parameter_(parameter),
      value_(parameter.is_none() ? std::nullopt : std::optional(parameter.get())) {}

std::int64_t BoundInteger::get() const {
    if (!value_) {
        TakeGil gil;
        // On None this raises the parameter's TypeError, so the dereference below is reached only
        // with a value.
        parameter_.get();
    }
    return *value_;
}

Integer as_integer(nb::handle value, std::string_view what) {
    std::string name(what);
    if (value.is_none()) return Integer(nb::none(), name);
    // True maps to 1 and False to 0, as a new int rather than the bool object itself.
    if (PyBool_Check(value.ptr())) return Integer(nb::int_(value.ptr() == Py_True ? 1 : 0), name);
    if (PyLong_Check(value.ptr())) return Integer(nb::borrow<nb::object>(value), name);
    // Any other real number is truncated toward zero with math.trunc, for example 2.7 becomes 2,
    // -2.7 becomes -2 and Fraction(7, 2) becomes 3.
    if (!is_real_number(value)) wrong_kind(value, what, "an integer");
    static nb::handle const trunc = keep_attribute("math", "trunc");
    nb::object truncated = trunc(value);
    return Integer(nb::int_(truncated), name);
}

double as_fraction(nb::handle value, std::string_view what) {
    if (value.is_none() || !is_real_number(value)) wrong_kind(value, what, "a number");
    // PyFloat_AsDouble converts through __float__; -1.0 is its error sentinel only when an
    // exception is pending, since -1 is a legal value. A bool passes as 1.0 or 0.0.
    const double number = PyFloat_AsDouble(value.ptr());
    if (number == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return refuse_nan(number, what);
}

double refuse_nan(double number, std::string_view what) {
    if (std::isnan(number)) {
        throw value_error(std::string(what) + " is NaN; a number is needed");
    }
    return number;
}

nb::object as_text(nb::handle value, std::string_view what) {
    if (!value.is_none() && !is_text(value)) wrong_kind(value, what, "text or None");
    return nb::borrow<nb::object>(value);
}

nb::object as_list(nb::handle value, std::string_view what) {
    if (!value.is_none() && !PyList_CheckExact(value.ptr()))
        wrong_kind(value, what, "a list or None");
    return nb::borrow<nb::object>(value);
}

nb::object as_mapping(nb::handle value, std::string_view what) {
    if (!value.is_none() && !PyDict_CheckExact(value.ptr())) {
        wrong_kind(value, what, "a mapping or None");
    }
    return nb::borrow<nb::object>(value);
}

bool as_truth(nb::handle value) {
    const int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw nb::python_error();
    return truth == 1;
}

nb::object lookup(nb::handle mapping, std::string_view key, nb::handle fallback) {
    nb::str key_text = key_object(key);
    // Only an exact dict takes the fast path, so a dict subclass that overrides get() still has
    // its override called.
    if (PyDict_CheckExact(mapping.ptr())) {
        // PyDict_GetItemWithError returns a borrowed reference. A null result with no pending
        // error means the key is absent, not that the lookup failed.
        PyObject* found = PyDict_GetItemWithError(mapping.ptr(), key_text.ptr());
        if (found != nullptr) return nb::borrow<nb::object>(found);
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::borrow<nb::object>(fallback);
    }
    return mapping.attr("get")(key_text, fallback);
}

nb::object lookup(nb::handle mapping, nb::handle key, nb::handle fallback) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* found = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (found != nullptr) return nb::borrow<nb::object>(found);
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::borrow<nb::object>(fallback);
    }
    return mapping.attr("get")(key, fallback);
}

bool holds(nb::handle container, nb::handle item) {
    // This goes through __contains__, so the answer depends on the container's type.
    const int found = PySequence_Contains(container.ptr(), item.ptr());
    if (found < 0) throw nb::python_error();
    return found == 1;
}

bool is_mapping(nb::handle value) {
    // PyDict_Check admits dict subclasses without needing the isinstance call.
    if (PyDict_Check(value.ptr())) return true;
    static PyObject* const mapping = kit::keep_attribute("collections.abc", "Mapping").ptr();
    const int result = PyObject_IsInstance(value.ptr(), mapping);
    if (result < 0) throw nb::python_error();
    return result == 1;
}

void require_mapping(nb::handle value, std::string_view what) {
    if (!is_mapping(value)) wrong_kind(value, what, "a mapping");
}

void require_plain_dict(nb::handle value, std::string_view what) {
    if (!PyDict_CheckExact(value.ptr())) wrong_kind(value, what, "a plain dict");
}

void require_plain_list(nb::handle value, std::string_view what) {
    if (!PyList_CheckExact(value.ptr())) wrong_kind(value, what, "a list");
}

Params::Params(nb::handle params, ParameterTable declared) : declared_(declared) {
    // Rejects None and dict subclasses alike, so params_ is always an exact dict.
    require_plain_dict(params, "params");
    params_ = nb::borrow<nb::dict>(params);
}

// In a release build the body is empty, so undeclared reads go unnoticed there. The scan is linear
// over the table.
void Params::check_declared([[maybe_unused]] std::string_view key) const {
#ifndef NDEBUG
    for (const Parameter& parameter : declared_) {
        if (key == parameter.key) return;
    }
    std::fprintf(stderr, "korvale: parameter '%.*s' is read but not declared in its table\n",
                 static_cast<int>(key.size()), key.data());
    std::abort();
#endif
}

std::string Params::describe(std::string_view key) {
    return "parameter '" + std::string(key) + "'";
}

bool Params::has(std::string_view key) const {
    check_declared(key);
    const int found = PyDict_Contains(params_.ptr(), key_object(key).ptr());
    if (found < 0) throw nb::python_error();
    return found == 1;
}

nb::object Params::get(std::string_view key, nb::handle fallback) const {
    check_declared(key);
    return lookup(params_, key, fallback);
}

nb::object Params::fallback(std::string_view key) const {
    return declared_default(declared_, key);
}

nb::object Params::get(std::string_view key) const {
    check_declared(key);
    // The declared default is built before the lookup, even when the key is present.
    return lookup(params_, key, fallback(key));
}

Integer Params::integer(std::string_view key) const {
    return as_integer(get(key), describe(key));
}

Integer Params::integer(std::string_view key, nb::handle computed_default) const {
    // The caller's computed default replaces the declared one, which is not consulted for this
    // read.
    return as_integer(get(key, computed_default), describe(key));
}

double Params::fraction(std::string_view key) const {
    return as_fraction(get(key), describe(key));
}

nb::object Params::text(std::string_view key) const {
    return as_text(get(key), describe(key));
}

nb::object Params::list(std::string_view key) const {
    return as_list(get(key), describe(key));
}

nb::object Params::mapping(std::string_view key) const {
    return as_mapping(get(key), describe(key));
}

bool Params::truth(std::string_view key) const {
    return as_truth(get(key));
}

bool is_blank(nb::handle text_or_none) {
    // A non-text, non-None value is not blank.
    return text_or_none.is_none() || (is_text(text_or_none) && length(text_or_none) == 0);
}

}  // namespace kit
