// Objects a module holds for the life of the process (host classes, functions it calls often).
// They are never released, so nothing runs at interpreter shutdown.
#pragma once

#include <nanobind/nanobind.h>

#include "kit/export.hpp"

namespace kit KIT_EXPORT {
namespace nb = nanobind;

inline nb::handle keep(nb::object value) {
    return value.release();
}

// `module.name`, imported once by the caller's static and kept.
inline nb::handle keep_attribute(const char* module, const char* name) {
    return keep(nb::module_::import_(module).attr(name));
}

}  // namespace kit KIT_EXPORT
