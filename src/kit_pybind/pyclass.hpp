// Python classes with a Python base (pydantic's BaseModel, pytest's nodes, the host's checker,
// fault and scanner bases), made from C++ members. pybind11 cannot give a bound class a Python
// base, so the class is created by calling the base's metaclass with a namespace of members.
// Building a class (or importing names, below) also installs the kit's error translator
// (kit/errors.hpp), so every module that does either raises its errors through it.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <utility>

namespace kit {
namespace py = pybind11;

class ClassBuilder {
  public:
    ClassBuilder(py::module_ module, std::string name, py::tuple bases, const char* doc);

    // An instance method (`f` takes the instance first) with a text signature and a documentation
    // text, both shown by help() and inspect; extras are pybind11's (py::arg, ...).
    template <typename F, typename... Extra>
    ClassBuilder& documented_method(const char* name, const char* signature, const char* doc, F&& f,
                                    const Extra&... extra) {
        return add_method(name, documented(name, signature, doc, std::forward<F>(f), extra...));
    }

    // __init__, documented like documented_method. pybind11 takes a function named "__init__"
    // for the constructor of a bound class and refuses plain instances, so the function itself
    // is named "init".
    template <typename F, typename... Extra>
    ClassBuilder& initializer(const char* signature, const char* doc, F&& f,
                              const Extra&... extra) {
        return add_method("__init__",
                          documented("init", signature, doc, std::forward<F>(f), extra...));
    }

    // A static method, documented like documented_method.
    template <typename F, typename... Extra>
    ClassBuilder& static_method(const char* name, const char* signature, const char* doc, F&& f,
                                const Extra&... extra) {
        py::cpp_function function = documented(name, signature, doc, std::forward<F>(f), extra...);
        return attr(name, py::reinterpret_steal<py::object>(PyStaticMethod_New(function.ptr())));
    }

    // A read-only property; `getter` takes the instance.
    template <typename F>
    ClassBuilder& property(const char* name, F&& getter) {
        py::cpp_function function(std::forward<F>(getter), py::name(name));
        return attr(name, py::module_::import("builtins").attr("property")(function));
    }

    // Any other namespace entry (a constant, a pydantic default or validator).
    ClassBuilder& attr(const char* name, py::object value);
    // A pydantic field annotation; fields keep the order in which they are annotated.
    ClassBuilder& annotate(const char* name, py::object type);

    // Creates the class and sets it on the module under its name.
    py::object build();

    // A function with a text signature (e.g. "(self, /)") that libraries such as pydantic can
    // inspect, followed by its documentation text; extras are pybind11's (py::arg, ...).
    template <typename F, typename... Extra>
    static py::cpp_function documented(const char* name, const char* signature, const char* doc,
                                       F&& f, const Extra&... extra) {
        py::options options;
        options.disable_function_signatures();
        std::string text = std::string(name) + signature + "\n--\n\n" + doc;
        return py::cpp_function(std::forward<F>(f), py::name(name), py::doc(text.c_str()),
                                extra...);
    }

  private:
    ClassBuilder& add_method(const char* name, const py::cpp_function& function);

    py::module_ module_;
    std::string name_;
    py::tuple bases_;
    py::dict namespace_;
    py::dict annotations_;
};

// A class deriving from one host base `base_module.base_name`, with a read-only key property
// (`name`, `action`, `framework_name`) that returns `key`. Used by checkers, faults, scanners.
ClassBuilder keyed_class(py::module_ module, const char* class_name, const char* base_module,
                         const char* base_name, const char* key_property, const char* key,
                         const char* doc);

// `scope.name = f`, with a text signature and documentation as ClassBuilder::documented writes
// them: a module function, or a method of a pybind11 class when py::is_method(scope) is among
// the extras. Every function korvale defines is bound this way or by ClassBuilder.
template <typename F, typename... Extra>
void define_documented(py::handle scope, const char* name, const char* signature, const char* doc,
                       F&& f, const Extra&... extra) {
    py::cpp_function function =
        ClassBuilder::documented(name, signature, doc, std::forward<F>(f), py::scope(scope),
                                 py::sibling(py::getattr(scope, name, py::none())), extra...);
    py::setattr(scope, name, function);
}

// `from source import names` into `module`: each name of module `source` bound under its own
// name, so the module holds what it imports as a Python module would.
void import_names(py::module_& module, const char* source,
                  std::initializer_list<const char*> names);

// `import source` into `module`: bound under the first part of a dotted name, as Python binds it.
void import_module(py::module_& module, const char* source);

// registry.register(cls()) on the registry of `registry_module`; the result is ignored.
void register_instance(py::handle cls, const char* registry_module);

}  // namespace kit
