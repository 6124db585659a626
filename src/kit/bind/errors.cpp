#include "kit/bind/errors.hpp"

#include <nanobind/nanobind.h>

#include <string>

#include "kit/search/unicode.hpp"

namespace kit {

namespace nb = nanobind;

void Raised::set_error() const noexcept {
    const std::string message = escape_surrogates(what());
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                          "backslashreplace");
    if (text == nullptr) return;  // that error is set instead
    PyErr_SetObject(type_, text);
    Py_DECREF(text);
}

namespace {

// Errors of other kinds pass on to the next translator.
void translate(const std::exception_ptr& error, void*) {
    try {
        std::rethrow_exception(error);
    } catch (const Raised& raised) {
        raised.set_error();
    }
}

}  // namespace

void install_error_translator() {
    nb::register_exception_translator(&translate);
}

}  // namespace kit
