/*
 * Defines Python classes that derive from the host's PropertyChecker or FaultInjector and forward
 * one method to a native function pointer. checker_class and fault_class both start from
 * parameterised_class, which sets the key property, docstring and parameter tables, and then each
 * adds its one method. The caller may add more members to the returned builder, then must pass it
 * to finish_checker or finish_fault, which build the class and register it under the matching base
 * module. Only checkers import host names into their module first.
 */
#include "kit/bind/registered.hpp"

#include <string>

namespace kit {

namespace {

ClassBuilder parameterised_class(nb::module_ module, const char* class_name,
                                 const char* base_module, const char* base_name,
                                 const char* key_property, const char* key,
                                 const ParameterDoc& doc) {
    // The rendered docstring is held in a local so the pointer from text.c_str() stays valid for
    // the whole keyed_class call.
    const std::string text = doc.render();
    ClassBuilder builder = keyed_class(std::move(module), class_name, base_module, base_name,
                                       key_property, key, text.c_str());
    // Both tables come from the same doc.parameters, so keys and records list the same parameters.
    builder.attr("PARAMETER_KEYS", parameter_keys(doc.parameters));
    builder.attr("PARAMETERS", parameter_records(doc.parameters));
    return builder;
}

// A checker module imports the host names it works with, so a missing host module or name
// fails its import rather than its first check.
void bind_checker_host_names(nb::module_& module) {
    import_names(module, "korvale.properties.base",
                 {"PropertyChecker", "PropertyResult", "registry"});
    import_names(module, "korvale.scenario", {"ScenarioConfig"});
    import_names(module, "korvale.trace", {"Trace", "TraceEvent"});
}

}  // namespace

ClassBuilder checker_class(nb::module_ module, const char* class_name, const char* key,
                           const ParameterDoc& doc, CheckFunction check) {
    // Runs before the class is built, so a missing host name fails before any class is made.
    bind_checker_host_names(module);
    ClassBuilder builder =
        parameterised_class(std::move(module), class_name, "korvale.properties.base",
                            "PropertyChecker", "name", key, doc);
    builder.documented_method(
        "check", "(self, trace, scenario, params)",
        "Judge the trace against the property; returns a PropertyResult.",
        [check](nb::object, nb::object trace, nb::object scenario, nb::object params) {
            return check(std::move(trace), std::move(scenario), std::move(params));
        },
        nb::arg("self").none(), nb::arg("trace").none(), nb::arg("scenario").none(),
        nb::arg("params").none());
    return builder;
}

// Unlike checker_class, this imports no host names into the module.
ClassBuilder fault_class(nb::module_ module, const char* class_name, const char* key,
                         const ParameterDoc& doc, ApplyFunction apply) {
    ClassBuilder builder = parameterised_class(std::move(module), class_name, "korvale.faults.base",
                                               "FaultInjector", "action", key, doc);
    builder.documented_method(
        "apply", "(self, message, params)", "The message as this fault changes it.",
        [apply](nb::object, nb::object message, nb::object params) {
            return apply(std::move(message), std::move(params));
        },
        nb::arg("self").none(), nb::arg("message").none(), nb::arg("params").none());
    return builder;
}

nb::object finish_checker(ClassBuilder& builder) {
    // The class must exist before register_instance can be given it.
    nb::object cls = builder.build();
    register_instance(cls, "korvale.properties.base");
    return cls;
}

nb::object finish_fault(ClassBuilder& builder) {
    nb::object cls = builder.build();
    register_instance(cls, "korvale.faults.base");
    return cls;
}

}  // namespace kit
