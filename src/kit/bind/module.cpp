#include "kit/bind/module.hpp"

#include "kit/bind/errors.hpp"

namespace kit {

void start_module(nb::module_& module) {
    // Compiled into the kit, so that it sets the kit's binding state; a module registered twice
    // (by its own init, then here) joins its domain once.
    if (!nb::register_module(module)) throw nb::python_error();
    static bool started = false;
    if (started) return;
    started = true;
    install_error_translator();
    // Objects still alive when the interpreter ends (kept by the kit on purpose, or by the
    // user's program) are not leaks, and an exit must print nothing.
    nb::set_leak_warnings(false);
}

}  // namespace kit
