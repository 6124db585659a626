/*
 * Implements the native trace store. `add` appends each event and records message positions in a
 * separate index, copying the shared Recording first when a view still holds it, so a view keeps
 * the events it started with. The list methods hand out each event's Python object, made on first
 * request and then cached in its Slot. native_store decides whether a Python trace object can be
 * read straight from this store.
 */
#include "kit/trace_store.hpp"

#include "kit/keep.hpp"

namespace kit {

py::object Slot::get() const {
    // Made from the shared Event on first request and kept, so every later call returns that same
    // object.
    if (!object) object = py::cast(event);
    return object;
}

void TraceStore::add(std::shared_ptr<Event> event, py::object object) {
    Recording& recording = writable();
    if (event->is_message()) {
        recording.messages.push_back(static_cast<std::uint32_t>(recording.events.size()));
        if (!event->fields_kept()) ++recording.unkept_messages;
    }
    recording.events.push_back(Slot{std::move(event), std::move(object)});
}

Recording& TraceStore::writable() {
    // A count above 1 means a view holds this Recording, so the change goes to a copy: with a view
    // over 3 events, adding one leaves the view at 3.
    if (recording_.use_count() > 1) recording_ = std::make_shared<Recording>(*recording_);
    return *recording_;
}

py::list TraceStore::events() const {
    py::list out(recording_->events.size());
    for (std::size_t i = 0; i < recording_->events.size(); ++i) {
        out[i] = recording_->events[i].get();
    }
    return out;
}

py::list TraceStore::messages() const {
    py::list out(recording_->messages.size());
    for (std::size_t i = 0; i < recording_->messages.size(); ++i) {
        out[i] = recording_->events[recording_->messages[i]].get();
    }
    return out;
}

const TraceStore* native_store(py::handle trace) {
    // Passing false makes the lookup return null instead of throwing when TraceStore has no
    // registered Python type.
    py::handle type = py::detail::get_type_handle(typeid(TraceStore), false);
    if (!type) return nullptr;
    PyTypeObject* trace_type = Py_TYPE(trace.ptr());
    // The exact type is accepted at once; a subtype only when its get_messages is the same
    // function object as the base class's.
    if (trace_type != reinterpret_cast<PyTypeObject*>(type.ptr())) {
        if (!PyType_IsSubtype(trace_type, reinterpret_cast<PyTypeObject*>(type.ptr()))) {
            return nullptr;
        }
        // On the class, a method is the function itself, the same object unless overridden.
        py::object own = type.attr("get_messages");
        py::object used = py::handle(reinterpret_cast<PyObject*>(trace_type)).attr("get_messages");
        if (!own.is(used)) return nullptr;
    }
    return &trace.cast<const TraceStore&>();
}

}  // namespace kit
