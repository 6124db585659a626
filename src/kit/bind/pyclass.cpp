/*
 * Builds Python classes and builtin-style functions from C++ callables. signed_function wraps a
 * callable in a CPython builtin whose method table lives in a never-freed deque, which gives it a
 * text signature and a doc. ClassBuilder collects a namespace of such functions, properties and
 * attributes. build() then calls the first base's metaclass with that namespace, as a class
 * statement would, and sets the class on the module.
 */
#include "kit/bind/pyclass.hpp"

#include <deque>
#include <string>
#include <string_view>

#include "kit/bind/text.hpp"

namespace kit {

namespace {

// The method tables of signed functions: a builtin function reads its name and documentation
// from its table for as long as it lives, and korvale's functions live as long as the process.
struct SignedTable {
    std::string name;
    std::string doc;
    PyMethodDef method;
};

// The deque is heap-allocated and never deleted, so it outlives static destruction. emplace_back
// on a deque never relocates existing elements, so the name and doc pointers stored in each
// PyMethodDef stay valid.
std::deque<SignedTable>& signed_tables() {
    static auto* tables = new std::deque<SignedTable>();
    return *tables;
}

// The builtin's own `self` is the function it forwards to.
PyObject* forward(PyObject* function, PyObject* const* args, Py_ssize_t count, PyObject* names) {
    // The wrapper is called without PY_VECTORCALL_ARGUMENTS_OFFSET, so the argument array is
    // passed on exactly as received.
    return PyObject_Vectorcall(function, args, static_cast<std::size_t>(count), names);
}

}  // namespace

nb::object signed_function(nb::object function, const char* name, const char* signature,
                           const char* doc, nb::handle module_name) {
    SignedTable& table = signed_tables().emplace_back();
    table.name = name;
    // CPython splits "name(signature)\n--\n\n" off the documentation as the text signature.
    table.doc = std::string(name) + signature + "\n--\n\n" + doc;
    table.method = PyMethodDef{
        table.name.c_str(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&forward)),
        METH_FASTCALL | METH_KEYWORDS, table.doc.c_str()};
    // The callable becomes the builtin's self, which is how forward receives it, and module_name
    // becomes its __module__.
    PyObject* made = PyCFunction_NewEx(&table.method, function.ptr(), module_name.ptr());
    if (made == nullptr) throw nb::python_error();
    return nb::steal(made);
}

nb::object module_name_of(nb::handle scope) {
    if (!scope.is_valid()) return nb::none();
    return nb::getattr(scope, PyModule_Check(scope.ptr()) ? "__name__" : "__module__", nb::none());
}

nb::object instance_method(const nb::object& function) {
    // Builtin functions do not bind as descriptors on their own. This wrapper makes
    // instance.method pass the instance as the first argument.
    PyObject* method = PyInstanceMethod_New(function.ptr());
    if (method == nullptr) throw nb::python_error();
    return nb::steal(method);
}

ClassBuilder::ClassBuilder(nb::module_ module, std::string name, nb::tuple bases, const char* doc)
    : module_(std::move(module)), name_(std::move(name)), bases_(std::move(bases)) {
    // __module__ and __qualname__ make the class report the module it is set on rather than the
    // base's module.
    namespace_["__module__"] = module_.attr("__name__");
    namespace_["__qualname__"] = to_str(name_);
    namespace_["__doc__"] = doc == nullptr ? nb::none() : nb::object(nb::str(doc));
}

ClassBuilder& ClassBuilder::add_method(const char* name, const nb::object& function) {
    return attr(name, instance_method(function));
}

ClassBuilder& ClassBuilder::attr(const char* name, nb::object value) {
    namespace_[name] = std::move(value);
    return *this;
}

ClassBuilder& ClassBuilder::annotate(const char* name, nb::object type) {
    annotations_[name] = std::move(type);
    return *this;
}

nb::object ClassBuilder::build() {
    // __annotations__ is added only when something was annotated.
    if (nb::len(annotations_) > 0) namespace_["__annotations__"] = annotations_;
    // The metaclass is that of the first base, so bases_ must hold at least one class. For a
    // pydantic base this is its model metaclass, which turns the annotations into fields.
    nb::handle metaclass = reinterpret_cast<PyObject*>(Py_TYPE(bases_[0].ptr()));
    nb::object cls = metaclass(to_str(name_), bases_, namespace_);
    module_.attr(name_.c_str()) = cls;
    return cls;
}

ClassBuilder keyed_class(nb::module_ module, const char* class_name, const char* base_module,
                         const char* base_name, const char* key_property, const char* key,
                         const char* doc) {
    nb::object base = nb::module_::import_(base_module).attr(base_name);
    ClassBuilder builder(std::move(module), class_name, nb::make_tuple(base), doc);
    std::string key_text = key;
    // The key is copied into the lambda's capture, so each call of the getter returns a new str
    // made from that copy.
    builder.property(key_property, [key_text](nb::handle) { return to_str(key_text); });
    return builder;
}

void import_names(nb::module_& module, const char* source,
                  std::initializer_list<const char*> names) {
    nb::module_ imported = nb::module_::import_(source);
    for (const char* name : names) module.attr(name) = imported.attr(name);
}

void import_module(nb::module_& module, const char* source) {
    // Importing the full dotted name loads the submodule. Only the top-level package is then
    // bound: "collections.abc" binds "collections", which already holds the abc submodule.
    nb::module_::import_(source);
    const std::string_view dotted(source);
    const std::string top(dotted.substr(0, dotted.find('.')));
    module.attr(top.c_str()) = nb::module_::import_(top.c_str());
}

void register_instance(nb::handle cls, const char* registry_module) {
    // The class is instantiated with no arguments before registering.
    nb::module_::import_(registry_module).attr("registry").attr("register")(cls());
}

}  // namespace kit
