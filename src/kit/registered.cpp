/*
 * Builds Python classes whose methods run C++ functions, for property checkers and fault
 * injectors. checker_class and fault_class start a ClassBuilder through keyed_class, passing the
 * base class's module and name, a key attribute ("name" or "action") and its key, and bind the C++
 * function as the check or apply method. The caller may add to the builder, then hands it to
 * finish_checker or finish_fault, which build the class and pass it to register_instance under the
 * same module.
 */
#include "kit/registered.hpp"

namespace kit {

ClassBuilder checker_class(py::module_ module, const char* class_name, const char* key,
                           const char* doc, CheckFunction check) {
    ClassBuilder builder = keyed_class(std::move(module), class_name, "korvale.properties.base",
                                       "PropertyChecker", "name", key, doc);
    builder.method(
        "check",
        [check](py::object, py::object trace, py::object scenario, py::object params) {
            return check(std::move(trace), std::move(scenario), std::move(params));
        },
        py::arg("self"), py::arg("trace"), py::arg("scenario"), py::arg("params"));
    return builder;
}

ClassBuilder fault_class(py::module_ module, const char* class_name, const char* key,
                         const char* doc, ApplyFunction apply) {
    ClassBuilder builder = keyed_class(std::move(module), class_name, "korvale.faults.base",
                                       "FaultInjector", "action", key, doc);
    builder.method(
        "apply",
        [apply](py::object, py::object message, py::object params) {
            return apply(std::move(message), std::move(params));
        },
        py::arg("self"), py::arg("message"), py::arg("params"));
    return builder;
}

py::object finish_checker(ClassBuilder& builder) {
    py::object cls = builder.build();
    register_instance(cls, "korvale.properties.base");
    return cls;
}

py::object finish_fault(ClassBuilder& builder) {
    py::object cls = builder.build();
    register_instance(cls, "korvale.faults.base");
    return cls;
}

}  // namespace kit
