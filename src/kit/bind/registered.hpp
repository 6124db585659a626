// Declaring the classes that file one instance in a host registry when their module is
// imported: property checkers (key `name`, operation check) and fault injectors (key `action`,
// operation apply).
#pragma once

#include <nanobind/nanobind.h>

#include "kit/bind/params.hpp"
#include "kit/bind/pyclass.hpp"
#include "kit/export.hpp"

namespace kit KIT_EXPORT {
namespace nb = nanobind;

using CheckFunction = nb::object (*)(nb::object trace, nb::object scenario, nb::object params);
using ApplyFunction = nb::object (*)(nb::object message, nb::object params);

// A class deriving from PropertyChecker with `name` returning `key`,
// check(self, trace, scenario, params) calling `check`, the docstring `doc` renders and its
// parameter keys as PARAMETER_KEYS and its declared parameters as PARAMETERS. Add further
// members, then finish it.
// Also binds the host names a checker module works with on `module`: PropertyChecker,
// PropertyResult, registry, ScenarioConfig, Trace and TraceEvent.
ClassBuilder checker_class(nb::module_ module, const char* class_name, const char* key,
                           const ParameterDoc& doc, CheckFunction check);

// A class deriving from FaultInjector with `action` returning `key`,
// apply(self, message, params) calling `apply`, and its docstring, PARAMETER_KEYS and
// PARAMETERS as above.
ClassBuilder fault_class(nb::module_ module, const char* class_name, const char* key,
                         const ParameterDoc& doc, ApplyFunction apply);

// Builds the class, sets it on its module and registers one fresh instance.
nb::object finish_checker(ClassBuilder& builder);
nb::object finish_fault(ClassBuilder& builder);

}  // namespace kit KIT_EXPORT
