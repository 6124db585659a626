// How C++ errors reach Python. nanobind raises its own builtin exceptions (nb::type_error and its
// kin) by decoding what() as strict UTF-8 before any translator runs, so a message quoting text
// that holds a lone surrogate (kept in surrogatepass form) would raise UnicodeDecodeError
// instead. The kit's errors below are raised by the kit's translator as the intended error, the
// surrogates written as repr() writes them. Kit and modules throw these, never nb::type_error.
#pragma once

#include <Python.h>

#include <stdexcept>
#include <string>

#include "kit/export.hpp"

namespace kit KIT_EXPORT {

// A Python error of the builtin type `type()` whose message is what().
class Raised : public std::runtime_error {
  public:
    Raised(PyObject* type, const std::string& message) : std::runtime_error(message), type_(type) {}
    PyObject* type() const { return type_; }
    // Sets this error as the pending Python error.
    void set_error() const noexcept;

  private:
    PyObject* type_;
};

struct type_error : Raised {
    explicit type_error(const std::string& message) : Raised(PyExc_TypeError, message) {}
};
struct value_error : Raised {
    explicit value_error(const std::string& message) : Raised(PyExc_ValueError, message) {}
};
struct key_error : Raised {
    explicit key_error(const std::string& message) : Raised(PyExc_KeyError, message) {}
};
struct index_error : Raised {
    explicit index_error(const std::string& message) : Raised(PyExc_IndexError, message) {}
};
struct attribute_error : Raised {
    explicit attribute_error(const std::string& message) : Raised(PyExc_AttributeError, message) {}
};

// Installs the translator; kit::start_module does, once per process, and it then serves every
// module, as the binding state is one for all of them.
void install_error_translator();

}  // namespace kit KIT_EXPORT
