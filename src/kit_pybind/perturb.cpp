/*
 * Provides the steps fault injectors share when making a changed copy of a message. concat_text
 * checks each operand with require_text and joins them left to right with PyUnicode_Concat.
 * marked_copy builds an update dict holding a fresh copy of the message's metadata with one marker
 * set, optionally with new content, and passes it to the message's model_copy, so neither the
 * message nor its metadata mapping is written. bind_fault_host_names imports the host names when
 * the module loads.
 */
#include "kit/perturb.hpp"

#include <string>

#include "kit/pyclass.hpp"
#include "kit/text.hpp"

namespace kit {

namespace {

// A new dict holding the message's metadata entries in their order, then the marker.
py::dict marked_metadata(py::handle message, const char* marker, py::handle value) {
    py::object metadata = message.attr("metadata");
    if (metadata.is_none()) {
        // Refused up front so the error names the metadata; dict(None) would raise a less telling
        // TypeError.
        throw py::type_error("message metadata must be a mapping, got NoneType");
    }
    // dict() copies a dict and converts any other mapping entry by entry.
    PyObject* copy = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), metadata.ptr());
    if (copy == nullptr) throw py::error_already_set();
    py::dict marked = py::reinterpret_steal<py::dict>(copy);
    // An existing marker key keeps its position with the new value; a new one is added last.
    marked[marker] = value;
    return marked;
}

py::object copy_with(py::handle message, const py::dict& update) {
    return message.attr("model_copy")(py::arg("update") = update);
}

}  // namespace

void bind_fault_host_names(py::module_ module) {
    import_names(module, "korvale.agent", {"Message"});
    import_names(module, "korvale.faults.base", {"FaultInjector", "registry"});
}

py::str concat_text(std::initializer_list<NamedText> operands) {
    py::object joined;
    for (const NamedText& operand : operands) {
        require_text(operand.value, operand.what);
        if (!joined) {
            // The first operand is kept as it is, uncopied, so a single operand comes back as that
            // same object.
            joined = py::reinterpret_borrow<py::object>(operand.value);
            continue;
        }
        // Concat returns a new reference, which the object below takes over in place of the
        // previous result.
        PyObject* next = PyUnicode_Concat(joined.ptr(), operand.value.ptr());
        if (next == nullptr) throw py::error_already_set();
        joined = py::reinterpret_steal<py::object>(next);
    }
    // No operands at all give the empty string.
    if (!joined) return py::str("");
    return py::reinterpret_steal<py::str>(joined.release());
}

py::object marked_copy(py::handle message, py::handle content, const char* marker,
                       py::handle value) {
    py::dict update;
    update["content"] = content;
    update["metadata"] = marked_metadata(message, marker, value);
    return copy_with(message, update);
}

py::object marked_copy(py::handle message, const char* marker, py::handle value) {
    py::dict update;
    update["metadata"] = marked_metadata(message, marker, value);
    return copy_with(message, update);
}

}  // namespace kit
