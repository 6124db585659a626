/*
 * Imports the source module, then assigns each named attribute of it to the target module, in
 * order.
 */
#include "kit/names.hpp"

namespace kit {

void bind_names(py::module_ module, const char* from_module,
                std::initializer_list<const char*> names) {
    py::module_ source = py::module_::import(from_module);
    for (const char* name : names) module.attr(name) = source.attr(name);
}

}  // namespace kit
