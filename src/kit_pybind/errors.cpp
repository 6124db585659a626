/*
 * Turns pybind11's typed exceptions into Python errors whose messages survive lone surrogates.
 * Each message is passed through escape_surrogates, decoded with backslashreplace, and set as the
 * matching Python exception. install_error_translator registers the translator once per process
 * and marks the registration in pybind11's shared data.
 */
#include "kit/errors.hpp"

#include <pybind11/pybind11.h>

#include <string>

#include "kit/unicode.hpp"

namespace kit {

namespace py = pybind11;

namespace {

void raise_escaped(PyObject* type, const char* what) {
    const std::string message = escape_surrogates(what);
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                          "backslashreplace");
    // On failure Python already holds the decoding error, and that error is raised in place of the
    // intended one.
    if (text == nullptr) return;  // that error is set instead
    PyErr_SetObject(type, text);
    // PyErr_SetObject takes its own reference, so the one returned by the decode is dropped here.
    Py_DECREF(text);
}

// Errors of other kinds pass on to the next translator.
void translate(std::exception_ptr error) {
    try {
        // Rethrowing lets the catch clauses choose by type; any other exception leaves with no
        // error set, for the next translator.
        std::rethrow_exception(error);
    } catch (const py::type_error& e) {
        raise_escaped(PyExc_TypeError, e.what());
    } catch (const py::value_error& e) {
        raise_escaped(PyExc_ValueError, e.what());
    } catch (const py::key_error& e) {
        raise_escaped(PyExc_KeyError, e.what());
    } catch (const py::index_error& e) {
        raise_escaped(PyExc_IndexError, e.what());
    } catch (const py::attribute_error& e) {
        raise_escaped(PyExc_AttributeError, e.what());
    }
}

}  // namespace

void install_error_translator() {
    static const char* const kInstalled = "korvale.kit.error_translator";
    // Shared data is common to the pybind11 modules of the process, so the second caller finds the
    // mark and returns.
    if (py::get_shared_data(kInstalled) != nullptr) return;
    py::register_exception_translator(&translate);
    py::set_shared_data(kInstalled, reinterpret_cast<void*>(1));
}

}  // namespace kit
