/*
 * Builds checker and fault classes on the host's bases. checker_class and fault_class each start a
 * keyed class and add one documented method that drops self and calls the given C++ function; the
 * builder is returned so callers can add members. finish_checker and finish_fault then build the
 * class, set it on the module and register one instance in the matching host registry, so the
 * order is start, add members, finish. Checker modules also import their host names first.
 */
#include "kit/registered.hpp"

namespace kit {

namespace {

// A checker module imports the host names it works with, so a missing host module or name
// fails its import rather than its first check.
void bind_checker_host_names(py::module_& module) {
    import_names(module, "korvale.properties.base",
                 {"PropertyChecker", "PropertyResult", "registry"});
    import_names(module, "korvale.scenario", {"ScenarioConfig"});
    import_names(module, "korvale.trace", {"Trace", "TraceEvent"});
}

}  // namespace

ClassBuilder checker_class(py::module_ module, const char* class_name, const char* key,
                           const char* doc, CheckFunction check) {
    // Done before the class is built, so a missing host module or name fails the module's import.
    bind_checker_host_names(module);
    ClassBuilder builder = keyed_class(std::move(module), class_name, "korvale.properties.base",
                                       "PropertyChecker", "name", key, doc);
    builder.documented_method(
        "check", "(self, trace, scenario, params)",
        "Judge the trace against the property; returns a PropertyResult.",
        [check](py::object, py::object trace, py::object scenario, py::object params) {
            // The instance is ignored, so the C++ function sees only the trace, the scenario and
            // the params.
            return check(std::move(trace), std::move(scenario), std::move(params));
        },
        py::arg("self"), py::arg("trace"), py::arg("scenario"), py::arg("params"));
    return builder;
}

ClassBuilder fault_class(py::module_ module, const char* class_name, const char* key,
                         const char* doc, ApplyFunction apply) {
    ClassBuilder builder = keyed_class(std::move(module), class_name, "korvale.faults.base",
                                       "FaultInjector", "action", key, doc);
    // The py::arg names allow the method to be called with keywords as well as positionally.
    builder.documented_method(
        "apply", "(self, message, params)", "The message as this fault changes it.",
        [apply](py::object, py::object message, py::object params) {
            return apply(std::move(message), std::move(params));
        },
        py::arg("self"), py::arg("message"), py::arg("params"));
    return builder;
}

py::object finish_checker(ClassBuilder& builder) {
    py::object cls = builder.build();
    // Registration comes after build, so the registry receives an instance of the finished class,
    // set on the module.
    register_instance(cls, "korvale.properties.base");
    return cls;
}

py::object finish_fault(ClassBuilder& builder) {
    py::object cls = builder.build();
    register_instance(cls, "korvale.faults.base");
    return cls;
}

}  // namespace kit
