// Python classes with a Python base (pydantic's BaseModel, pytest's nodes, the host's checker,
// fault and scanner bases), made from C++ members. A bound class cannot have a Python base, so the
// class is created by calling the base's metaclass with a namespace of members.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "kit/export.hpp"

namespace kit KIT_EXPORT {
namespace nb = nanobind;

// A builtin function object (the kind CPython's own functions are) that calls `function` with the
// arguments it is given. Its __doc__ is `doc` and its __text_signature__ is `signature`, as for
// any C function, so help(), inspect.signature and the libraries that inspect callables
// (pydantic's model_validator) read it; nanobind's own functions have neither.
nb::object signed_function(nb::object function, const char* name, const char* signature,
                           const char* doc, nb::handle module_name = nb::handle());

// The name of the module a function defined on `scope` (a module or a class) belongs to, for its
// __module__; None when the scope names none.
nb::object module_name_of(nb::handle scope);

class ClassBuilder {
  public:
    ClassBuilder(nb::module_ module, std::string name, nb::tuple bases, const char* doc);

    // An instance method (`f` takes the instance first) with a text signature and a documentation
    // text, both shown by help() and inspect; extras are nanobind's (nb::arg, ...).
    template <typename F, typename... Extra>
    ClassBuilder& documented_method(const char* name, const char* signature, const char* doc, F&& f,
                                    const Extra&... extra) {
        return add_method(name,
                          documented(module_, name, signature, doc, std::forward<F>(f), extra...));
    }

    // __init__, documented like documented_method; the function itself is named "init".
    template <typename F, typename... Extra>
    ClassBuilder& initializer(const char* signature, const char* doc, F&& f,
                              const Extra&... extra) {
        return add_method(
            "__init__", documented(module_, "init", signature, doc, std::forward<F>(f), extra...));
    }

    // A static method, documented like documented_method.
    template <typename F, typename... Extra>
    ClassBuilder& static_method(const char* name, const char* signature, const char* doc, F&& f,
                                const Extra&... extra) {
        nb::object function =
            documented(module_, name, signature, doc, std::forward<F>(f), extra...);
        return attr(name, nb::steal(PyStaticMethod_New(function.ptr())));
    }

    // A read-only property; `getter` takes the instance.
    template <typename F>
    ClassBuilder& property(const char* name, F&& getter) {
        nb::object function = nb::cpp_function(std::forward<F>(getter), nb::name(name));
        return attr(name, nb::module_::import_("builtins").attr("property")(function));
    }

    // Any other namespace entry (a constant, a pydantic default or validator).
    ClassBuilder& attr(const char* name, nb::object value);
    // A pydantic field annotation; fields keep the order in which they are annotated.
    ClassBuilder& annotate(const char* name, nb::object type);

    // Creates the class and sets it on the module under its name.
    nb::object build();

    // A function with a text signature (e.g. "(self, /)") that libraries such as pydantic can
    // inspect, and its documentation text; extras are nanobind's (nb::arg, ...). `scope`, the
    // module or class it is defined on, gives its __module__.
    template <typename F, typename... Extra>
    static nb::object documented(nb::handle scope, const char* name, const char* signature,
                                 const char* doc, F&& f, const Extra&... extra) {
        nb::object function = nb::cpp_function(std::forward<F>(f), nb::name(name), extra...);
        return signed_function(std::move(function), name, signature, doc, module_name_of(scope));
    }

  private:
    ClassBuilder& add_method(const char* name, const nb::object& function);

    nb::module_ module_;
    std::string name_;
    nb::tuple bases_;
    nb::dict namespace_;
    nb::dict annotations_;
};

// A class deriving from one host base `base_module.base_name`, with a read-only key property
// (`name`, `action`, `framework_name`) that returns `key`. Used by checkers, faults, scanners.
ClassBuilder keyed_class(nb::module_ module, const char* class_name, const char* base_module,
                         const char* base_name, const char* key_property, const char* key,
                         const char* doc);

// A function wrapped so that, set on a class, it binds the instance as a Python function does.
nb::object instance_method(const nb::object& function);

// `scope.name = f`, with a text signature and documentation as ClassBuilder::documented writes
// them. On a module `f` is a function; on a bound class (is_method true) it is a method taking
// the instance first.
template <typename F, typename... Extra>
void define_documented(nb::handle scope, const char* name, const char* signature, const char* doc,
                       F&& f, const Extra&... extra) {
    nb::object function =
        ClassBuilder::documented(scope, name, signature, doc, std::forward<F>(f), extra...);
    nb::setattr(scope, name, function);
}

template <typename F, typename... Extra>
void define_documented_method(nb::handle cls, const char* name, const char* signature,
                              const char* doc, F&& f, const Extra&... extra) {
    nb::object function =
        ClassBuilder::documented(cls, name, signature, doc, std::forward<F>(f), extra...);
    nb::setattr(cls, name, instance_method(function));
}

// `from source import names` into `module`: each name of module `source` bound under its own
// name, so the module holds what it imports as a Python module would.
void import_names(nb::module_& module, const char* source,
                  std::initializer_list<const char*> names);

// `import source` into `module`: bound under the first part of a dotted name, as Python binds it.
void import_module(nb::module_& module, const char* source);

// registry.register(cls()) on the registry of `registry_module`; the result is ignored.
void register_instance(nb::handle cls, const char* registry_module);

}  // namespace kit KIT_EXPORT
