// What every korvale module's init (NB_MODULE body) calls first. nanobind keeps its binding state
// per shared object and sets it only in a module's init; the kit is one shared library of its
// own, so each module hands the kit its state (the same for every korvale module, as all share
// one libnanobind and one domain). Then the kit's error translator is installed, once.
#pragma once

#include <nanobind/nanobind.h>

#include "kit/export.hpp"

namespace kit KIT_EXPORT {
namespace nb = nanobind;

// Adopts `state` as the kit's binding state if it has none yet, and installs the translator.
void adopt_binding_state(nb::detail::nb_internals* state);

inline void start_module(nb::module_&) {
    adopt_binding_state(nb::detail::internals);
}

}  // namespace kit KIT_EXPORT

// NB_MODULE for korvale's modules: the body runs after kit::start_module.
#define KORVALE_MODULE(name, variable)                              \
    static void korvale_##name##_body(nanobind::module_& variable); \
    NB_MODULE(name, variable) {                                     \
        kit::start_module(variable);                                \
        korvale_##name##_body(variable);                            \
    }                                                               \
    static void korvale_##name##_body(nanobind::module_& variable)
