// Declaring the classes that file one instance in a host registry when their module is
// imported: property checkers (key `name`, operation check) and fault injectors (key `action`,
// operation apply).
#pragma once

#include <pybind11/pybind11.h>

#include "kit/pyclass.hpp"

namespace kit {
namespace py = pybind11;

using CheckFunction = py::object (*)(py::object trace, py::object scenario, py::object params);
using ApplyFunction = py::object (*)(py::object message, py::object params);

// A class deriving from PropertyChecker with `name` returning `key` and
// check(self, trace, scenario, params) calling `check`. Add further members, then finish it.
// Also binds the host names a checker module works with on `module`: PropertyChecker,
// PropertyResult, registry, ScenarioConfig, Trace and TraceEvent.
ClassBuilder checker_class(py::module_ module, const char* class_name, const char* key,
                           const char* doc, CheckFunction check);

// A class deriving from FaultInjector with `action` returning `key` and
// apply(self, message, params) calling `apply`.
ClassBuilder fault_class(py::module_ module, const char* class_name, const char* key,
                         const char* doc, ApplyFunction apply);

// Builds the class, sets it on its module and registers one fresh instance.
py::object finish_checker(ClassBuilder& builder);
py::object finish_fault(ClassBuilder& builder);

}  // namespace kit
