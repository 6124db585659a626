/*
 * Converts between Python str and UTF-8 std::string and applies Python's text rules natively. Type
 * checks raise TypeError with type_name in the message. utf8 and to_str both use surrogatepass, so
 * a str holding a lone surrogate round-trips. lower, length and strip read the str's own
 * code-point storage.
 */
#include "kit/bind/text.hpp"

#include <algorithm>
#include <cstring>

#include "kit/bind/errors.hpp"
#include "kit/bind/keep.hpp"
#include "kit/search/unicode.hpp"

namespace kit {

std::string type_name(nb::handle value) {
    // Py_TYPE gives the type object, whose __name__ is read as text.
    nb::handle type(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())));
    return utf8(type.attr("__name__"));
}

bool is_text(nb::handle value) {
    return PyUnicode_Check(value.ptr());
}

PyObject* interned(const char* name) {
    PyObject* text = PyUnicode_InternFromString(name);
    // A null result means Python has set an error, which python_error carries.
    if (text == nullptr) throw nb::python_error();
    return text;
}

void require_text(nb::handle value, std::string_view what) {
    if (!is_text(value)) {
        throw type_error(std::string(what) + " must be text, got " + kit::type_name(value));
    }
}

void require_exact_text(nb::handle value, std::string_view what) {
    if (!PyUnicode_CheckExact(value.ptr())) {
        throw type_error(std::string(what) + " must be text, got " + kit::type_name(value));
    }
}

std::string utf8(nb::handle text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    // Fast path: a copy of the str's UTF-8 form.
    if (data != nullptr) return std::string(data, static_cast<std::size_t>(size));
    // Only UnicodeEncodeError, raised for a lone surrogate, falls back; any other error
    // propagates.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
    PyErr_Clear();
    nb::object bytes =
        nb::steal<nb::object>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    if (!bytes) throw nb::python_error();
    return std::string(PyBytes_AS_STRING(bytes.ptr()),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

nb::str to_str(std::string_view utf8_text) {
    PyObject* text = PyUnicode_DecodeUTF8(
        utf8_text.data(), static_cast<Py_ssize_t>(utf8_text.size()), "surrogatepass");
    if (text == nullptr) throw nb::python_error();
    return nb::steal<nb::str>(text);
}

std::string text_form(nb::handle value) {
    // A str, or a subclass, is read directly, so a subclass's __str__ is not called.
    if (is_text(value)) return utf8(value);
    return utf8(nb::str(value));
}

std::string repr_form(nb::handle value) {
    return utf8(nb::repr(value));
}

std::string lower(nb::handle text) {
    require_text(text, "lower-cased value");
    // An ASCII str stores one byte per code point, so its data is already the text and its length
    // is its byte count.
    if (PyUnicode_IS_ASCII(text.ptr())) {
        return lower_ascii({reinterpret_cast<const char*>(PyUnicode_DATA(text.ptr())),
                            static_cast<std::size_t>(PyUnicode_GET_LENGTH(text.ptr()))});
    }
    return lower_text(utf8(text));
}

std::size_t length(nb::handle text) {
    require_text(text, "measured value");
    return static_cast<std::size_t>(PyUnicode_GET_LENGTH(text.ptr()));
}

nb::str strip(nb::handle text) {
    require_text(text, "stripped value");
    PyObject* raw = text.ptr();
    const int kind = PyUnicode_KIND(raw);
    const void* data = PyUnicode_DATA(raw);
    // begin and end are code-point indices; for "  ab\n", begin stops at 2 and end at 4, giving
    // "ab".
    Py_ssize_t begin = 0;
    Py_ssize_t end = PyUnicode_GET_LENGTH(raw);
    while (begin < end && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, begin))) ++begin;
    while (end > begin && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, end - 1))) --end;
    PyObject* stripped = PyUnicode_Substring(raw, begin, end);
    if (stripped == nullptr) throw nb::python_error();
    return nb::steal<nb::str>(stripped);
}

std::string bytes_data(nb::handle bytes) {
    if (!PyBytes_Check(bytes.ptr())) {
        throw type_error("bytes are needed, got " + kit::type_name(bytes));
    }
    return std::string(PyBytes_AS_STRING(bytes.ptr()),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

std::string path_bytes(nb::handle path) {
    // Looked up once per process and kept.
    static nb::handle const fsencode = keep_attribute("os", "fsencode");
    // A result other than bytes raises TypeError in bytes_data.
    return bytes_data(fsencode(path));
}

}  // namespace kit
