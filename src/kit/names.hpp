// Binding names of other modules as a module's own at import, as `from X import a, b` does, so
// that the module's namespace offers the host classes it works with.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace kit {
namespace py = pybind11;

// Sets `module.name` to `from_module.name` for each name, in order; importing `from_module`
// first. An ImportError or AttributeError propagates, as the import statement's would.
void bind_names(py::module_ module, const char* from_module,
                std::initializer_list<const char*> names);

}  // namespace kit
