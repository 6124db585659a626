/*
 * Converts between Python str objects and UTF-8 std::string, and repeats str behaviours natively.
 * utf8() first takes CPython's UTF-8 form. When the str holds lone surrogates that call fails with
 * UnicodeEncodeError, so the text is encoded again with surrogatepass, and those bytes go back
 * through to_str(), which decodes with the same handler. lower() splits on PyUnicode_IS_ASCII:
 * ASCII text goes to lower_ascii straight from its character data, and any other text is lowered
 * from its UTF-8 bytes. The type checks raise TypeError messages built from the caller's `what`
 * and type_name().
 */
#include "kit/text.hpp"

#include <algorithm>
#include <cstring>

#include "kit/unicode.hpp"

namespace kit {

std::string type_name(py::handle value) {
    py::handle type(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())));
    return utf8(type.attr("__name__"));
}

bool is_text(py::handle value) {
    return PyUnicode_Check(value.ptr());
}

void require_text(py::handle value, std::string_view what) {
    if (!is_text(value)) {
        throw py::type_error(std::string(what) + " must be text, got " + type_name(value));
    }
}

void require_exact_text(py::handle value, std::string_view what) {
    if (!PyUnicode_CheckExact(value.ptr())) {
        throw py::type_error(std::string(what) + " must be text, got " + type_name(value));
    }
}

std::string utf8(py::handle text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data != nullptr) return std::string(data, static_cast<std::size_t>(size));
    // Only the surrogate encode error is retried; any other pending exception is passed on
    // unchanged.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    py::object bytes = py::reinterpret_steal<py::object>(
        PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    if (!bytes) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(bytes.ptr()),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

py::str to_str(std::string_view utf8_text) {
    PyObject* text = PyUnicode_DecodeUTF8(
        utf8_text.data(), static_cast<Py_ssize_t>(utf8_text.size()), "surrogatepass");
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

std::string text_form(py::handle value) {
    if (is_text(value)) return utf8(value);
    return utf8(py::str(value));
}

std::string repr_form(py::handle value) {
    return utf8(py::repr(value));
}

std::string lower(py::handle text) {
    require_text(text, "lower-cased value");
    if (PyUnicode_IS_ASCII(text.ptr())) {
        // An ASCII str is stored one byte per code point, so its data pointer and its length in
        // code points form a valid char view.
        return lower_ascii({reinterpret_cast<const char*>(PyUnicode_DATA(text.ptr())),
                            static_cast<std::size_t>(PyUnicode_GET_LENGTH(text.ptr()))});
    }
    return lower_text(utf8(text));
}

std::size_t length(py::handle text) {
    require_text(text, "measured value");
    return static_cast<std::size_t>(PyUnicode_GET_LENGTH(text.ptr()));
}

py::str strip(py::handle text) {
    require_text(text, "stripped value");
    PyObject* raw = text.ptr();
    const int kind = PyUnicode_KIND(raw);
    const void* data = PyUnicode_DATA(raw);
    Py_ssize_t begin = 0;
    Py_ssize_t end = PyUnicode_GET_LENGTH(raw);
    while (begin < end && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, begin))) ++begin;
    while (end > begin && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, end - 1))) --end;
    // Text that is all whitespace leaves begin equal to end and gives an empty str.
    PyObject* stripped = PyUnicode_Substring(raw, begin, end);
    if (stripped == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(stripped);
}

}  // namespace kit
