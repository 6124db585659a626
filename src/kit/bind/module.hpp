// What every korvale module's init (NB_MODULE body) calls first. nanobind keeps its binding state
// per shared object and sets it when a module registers; the kit is one shared library of its
// own, so it registers each module too (nanobind's public register_module, called from the kit,
// so that the kit's own state is set: the same for every korvale module, as all share one
// libnanobind and one domain). Then the kit's error translator is installed, once.
#pragma once

#include <nanobind/nanobind.h>

#include "kit/export.hpp"

namespace kit KIT_EXPORT {
namespace nb = nanobind;

// Registers `module` with nanobind on the kit's behalf; the first time, installs the translator.
void start_module(nb::module_& module);

}  // namespace kit KIT_EXPORT

// NB_MODULE for korvale's modules: the body runs after kit::start_module.
#define KORVALE_MODULE(name, variable)                              \
    static void korvale_##name##_body(nanobind::module_& variable); \
    NB_MODULE(name, variable) {                                     \
        kit::start_module(variable);                                \
        korvale_##name##_body(variable);                            \
    }                                                               \
    static void korvale_##name##_body(nanobind::module_& variable)
