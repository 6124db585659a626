/*
 * Makes Python classes with Python bases out of C++ members. ClassBuilder collects namespace
 * entries and field annotations; build then calls the first base's metaclass with name, bases and
 * namespace, as a class statement would, and sets the class on the module. keyed_class starts a
 * builder on one imported base with a constant key property. Building a class, import_names and
 * import_module each install the error translator before doing anything else.
 */
#include "kit/pyclass.hpp"

#include <string>
#include <string_view>

#include "kit/errors.hpp"
#include "kit/text.hpp"

namespace kit {

ClassBuilder::ClassBuilder(py::module_ module, std::string name, py::tuple bases, const char* doc)
    : module_(std::move(module)), name_(std::move(name)), bases_(std::move(bases)) {
    install_error_translator();
    // __module__ and __qualname__ make the class report the module's name and its own, as for a
    // class written in Python.
    namespace_["__module__"] = module_.attr("__name__");
    namespace_["__qualname__"] = py::str(name_);
    namespace_["__doc__"] = doc == nullptr ? py::object(py::none()) : py::object(py::str(doc));
}

ClassBuilder& ClassBuilder::add_method(const char* name, const py::cpp_function& function) {
    // A pybind11 function is a builtin that would not bind self; the instance-method wrapper
    // passes the instance as the first argument.
    PyObject* method = PyInstanceMethod_New(function.ptr());
    if (method == nullptr) throw py::error_already_set();
    return attr(name, py::reinterpret_steal<py::object>(method));
}

ClassBuilder& ClassBuilder::attr(const char* name, py::object value) {
    namespace_[name] = std::move(value);
    return *this;
}

ClassBuilder& ClassBuilder::annotate(const char* name, py::object type) {
    annotations_[name] = std::move(type);
    return *this;
}

py::object ClassBuilder::build() {
    // Added only when a field was annotated, so a class without fields gets no __annotations__
    // entry.
    if (py::len(annotations_) > 0) namespace_["__annotations__"] = annotations_;
    // The metaclass comes from the first base alone; e.g. a pydantic model base supplies the
    // metaclass that turns annotations into fields.
    py::handle metaclass = reinterpret_cast<PyObject*>(Py_TYPE(bases_[0].ptr()));
    py::object cls = metaclass(py::str(name_), bases_, namespace_);
    module_.attr(name_.c_str()) = cls;
    return cls;
}

ClassBuilder keyed_class(py::module_ module, const char* class_name, const char* base_module,
                         const char* base_name, const char* key_property, const char* key,
                         const char* doc) {
    py::object base = py::module_::import(base_module).attr(base_name);
    ClassBuilder builder(std::move(module), class_name, py::make_tuple(base), doc);
    std::string key_text = key;
    // The key is copied into a string captured by value, so the getter does not depend on the
    // lifetime of the char pointer.
    builder.property(key_property, [key_text](py::handle) { return key_text; });
    return builder;
}

void import_names(py::module_& module, const char* source,
                  std::initializer_list<const char*> names) {
    install_error_translator();
    py::module_ imported = py::module_::import(source);
    for (const char* name : names) module.attr(name) = imported.attr(name);
}

void import_module(py::module_& module, const char* source) {
    install_error_translator();
    // Importing the full dotted name first loads each submodule, so it can be reached as an
    // attribute of the top package bound below.
    py::module_::import(source);
    const std::string_view dotted(source);
    // For "a.b.c" this is "a"; with no dot, find gives npos and substr keeps the whole name.
    const std::string top(dotted.substr(0, dotted.find('.')));
    module.attr(top.c_str()) = py::module_::import(top.c_str());
}

void register_instance(py::handle cls, const char* registry_module) {
    // The class is instantiated with no arguments, so it must be constructible that way.
    py::module_::import(registry_module).attr("registry").attr("register")(cls());
}

}  // namespace kit
