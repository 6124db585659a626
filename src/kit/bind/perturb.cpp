/*
 * Builds the modified messages fault injectors return, and joins text operands. marked_copy copies
 * the message's metadata into a new dict with one marker entry set. It then asks the message for
 * model_copy with an update holding that metadata and, in one overload, new content. The given
 * message and its metadata are left unwritten. concat_text checks every operand before joining it,
 * so a TypeError names the offending operand.
 */
#include "kit/bind/perturb.hpp"

#include <string>

#include "kit/bind/errors.hpp"
#include "kit/bind/pyclass.hpp"
#include "kit/bind/text.hpp"

namespace kit {

namespace {

// A new dict holding the message's metadata entries in their order, then the marker.
nb::dict marked_metadata(nb::handle message, const char* marker, nb::handle value) {
    nb::object metadata = message.attr("metadata");
    // None is refused here with a TypeError, because dict(None) would fail with a less useful
    // message.
    if (metadata.is_none()) {
        throw type_error("message metadata must be a mapping, got NoneType");
    }
    // dict() copies a dict and converts any other mapping entry by entry.
    PyObject* copy = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), metadata.ptr());
    if (copy == nullptr) throw nb::python_error();
    nb::dict marked = nb::steal<nb::dict>(copy);
    // Assigning to an existing key keeps its position in the dict; a new marker goes last.
    marked[marker] = value;
    return marked;
}

nb::object copy_with(nb::handle message, const nb::dict& update) {
    return message.attr("model_copy")(nb::arg("update") = update);
}

}  // namespace

void bind_fault_host_names(nb::module_ module) {
    import_names(module, "korvale.agent", {"Message"});
    import_names(module, "korvale.faults.base", {"FaultInjector", "registry"});
}

nb::str concat_text(std::initializer_list<NamedText> operands) {
    nb::object joined;
    for (const NamedText& operand : operands) {
        require_text(operand.value, operand.what);
        // The first operand is kept as is, not copied. Each later one is joined with
        // PyUnicode_Concat, so ("a", "b", "c") gives "abc".
        if (!joined) {
            joined = nb::borrow<nb::object>(operand.value);
            continue;
        }
        PyObject* next = PyUnicode_Concat(joined.ptr(), operand.value.ptr());
        if (next == nullptr) throw nb::python_error();
        joined = nb::steal<nb::object>(next);
    }
    // An empty operand list yields an empty str.
    if (!joined) return nb::str("");
    return nb::steal<nb::str>(joined.release());
}

nb::object marked_copy(nb::handle message, nb::handle content, const char* marker,
                       nb::handle value) {
    nb::dict update;
    update["content"] = content;
    update["metadata"] = marked_metadata(message, marker, value);
    return copy_with(message, update);
}

nb::object marked_copy(nb::handle message, const char* marker, nb::handle value) {
    nb::dict update;
    update["metadata"] = marked_metadata(message, marker, value);
    return copy_with(message, update);
}

}  // namespace kit
