// Objects a module holds for the life of the process (host classes, functions it calls often).
// They are never released, so nothing runs at interpreter shutdown.
#pragma once

#include <pybind11/pybind11.h>

namespace kit {
namespace py = pybind11;

inline py::handle keep(py::object value) {
    return value.release();
}

// `module.name`, imported once by the caller's static and kept.
inline py::handle keep_attribute(const char* module, const char* name) {
    return keep(py::module_::import(module).attr(name));
}

}  // namespace kit
