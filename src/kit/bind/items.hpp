// Checked access to the items of Python sequences: nanobind's operator[] on a tuple reads without
// a bounds check, and a tuple from user code (an items() yielding odd pairs) can be short.
#pragma once

#include <nanobind/nanobind.h>

#include "kit/export.hpp"

namespace kit KIT_EXPORT {
namespace nb = nanobind;

// Item `index` of `items`, or the IndexError Python raises for a shorter tuple.
inline nb::object tuple_item(const nb::tuple& items, Py_ssize_t index) {
    PyObject* item = PyTuple_GetItem(items.ptr(), index);
    if (item == nullptr) throw nb::python_error();
    return nb::borrow(item);
}

}  // namespace kit KIT_EXPORT
