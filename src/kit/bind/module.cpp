#include "kit/bind/module.hpp"

#include "kit/bind/errors.hpp"

namespace kit {

void adopt_binding_state(nb::detail::nb_internals* state) {
    if (nb::detail::internals != nullptr) return;
    nb::detail::internals = state;
    install_error_translator();
    // Objects still alive when the interpreter ends (kept by the kit on purpose, or by the
    // user's program) are not leaks, and an exit must print nothing.
    nb::set_leak_warnings(false);
}

}  // namespace kit
