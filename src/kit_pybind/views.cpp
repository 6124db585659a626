/*
 * Builds the Recording that Messages and Events read from. When a trace has a native store, its
 * recording is reused, and only entries that may be stale are read again through Python into a
 * fresh Recording. Otherwise the trace's messages or events are snapshotted into a tuple, and each
 * item is read by Event::read_message or Event::read_event. Messages then indexes the recording's
 * message rows. Read errors kept in values are raised only on demand: content_value raises for one
 * message, and raise_read_errors walks every sender and receiver.
 */
#include "kit/views.hpp"

#include "kit/text.hpp"

namespace kit {

namespace {

// The items of a list as they are now: user code run while reading an event may change it.
py::tuple items_of(py::handle sequence) {
    PyObject* items = PySequence_Tuple(sequence.ptr());
    if (items == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::tuple>(items);
}

// trace.get_messages(), which must return a plain list.
py::list messages_of(py::handle trace) {
    py::object messages = trace.attr("get_messages")();
    if (!PyList_CheckExact(messages.ptr())) {
        throw py::type_error("trace.get_messages() must return a list, got " + type_name(messages));
    }
    // release() hands over the reference that `messages` owned and reinterpret_steal takes it, so
    // the reference count stays balanced.
    return py::reinterpret_steal<py::list>(messages.release());
}

template <typename Read>
std::shared_ptr<const Recording> read_all(py::handle sequence, Read read) {
    py::tuple items = items_of(sequence);
    auto recording = std::make_shared<Recording>();
    // Marked because every event here came from a Python read, which is the case raise_read_errors
    // checks.
    recording->read_through_python = true;
    recording->events.reserve(items.size());
    for (py::handle item : items)
        recording->add(read(item), py::reinterpret_borrow<py::object>(item));
    return recording;
}

std::shared_ptr<const Recording> message_recording(py::handle trace) {
    if (const TraceStore* store = native_store(trace)) {
        std::shared_ptr<const Recording> recording = store->recording();
        // With unkept_messages at zero, the store's recording is shared as it is, with no copy.
        if (recording->unkept_messages == 0) return recording;
        // Events whose data is not a dict are read again, as their data may have changed.
        auto refreshed = std::make_shared<Recording>();
        refreshed->read_through_python = true;
        refreshed->names = recording->names;
        for (const MessageRow& row : recording->messages) {
            const Slot& slot = recording->events[row.position];
            std::shared_ptr<Event> event =
                slot.event->fields_kept() ? slot.event : Event::read_message(slot.get());
            refreshed->add(std::move(event), slot.get());
        }
        return refreshed;
    }
    return read_all(messages_of(trace), &Event::read_message);
}

}  // namespace

Messages::Messages(py::handle trace) : Messages(message_recording(trace)) {}

Messages::Messages(std::shared_ptr<const Recording> recording) {
    recording_ = std::move(recording);
    of_messages_ = true;
    rows_ = recording_->messages.data();
    count_ = recording_->messages.size();
}

Messages Messages::of_list(py::handle events, std::string_view what) {
    if (!PyList_CheckExact(events.ptr())) {
        throw py::type_error(std::string(what) + " must be a list, got " + type_name(events));
    }
    return Messages(read_all(events, &Event::read_message));
}

const Value& Messages::content_value(std::size_t i) const {
    const Value& content = (*this)[i].content();
    switch (content.kind()) {
        case Value::Kind::Text:
        case Value::Kind::Absent:
            return content;
        case Value::Kind::Error:
            content.raise();
        case Value::Kind::Other:
            break;
    }
    // The GIL is taken because text_form and type_name call into Python, and callers may arrive
    // here with it released. The error names the message's turn.
    py::gil_scoped_acquire gil;
    throw py::type_error("message content at turn " + text_form(turn(i)) + " must be text, got " +
                         type_name(content.object()));
}

void Messages::raise_read_errors(SenderRule rule) const {
    // Events recorded by a trace itself are read without errors.
    if (!recording_->read_through_python) return;
    for (std::size_t i = 0; i < size(); ++i) {
        // The sender, under `rule`, and then the receiver of each message are checked in message
        // order, so the first stored error found is the one raised.
        for (const Value* field : {&sender(i, rule), &receiver(i)}) {
            if (field->kind() == Value::Kind::Error) field->raise();
        }
    }
}

namespace {

// The events of a store, those of a TraceEvent subclass read again through Python.
std::shared_ptr<const Recording> events_read_now(std::shared_ptr<const Recording> recording) {
    // No event needs a Python read, so the stored recording is shared unchanged.
    if (recording->read_by_python == 0) return recording;
    auto refreshed = std::make_shared<Recording>();
    refreshed->read_through_python = true;
    refreshed->names = recording->names;
    refreshed->events.reserve(recording->events.size());
    for (const Slot& slot : recording->events) {
        // Events marked as read by Python are read again and keep that mark; the others share
        // their stored event and object.
        if (slot.read_by == ReadBy::Python) {
            refreshed->add(Event::read_event(slot.get()), slot.get(), ReadBy::Python);
        } else {
            refreshed->add(slot.event, slot.object);
        }
    }
    return refreshed;
}

}  // namespace

Events::Events(py::handle trace) {
    if (const TraceStore* store = native_store(trace)) {
        recording_ = events_read_now(store->recording());
    } else {
        // Without a native store, trace.events is snapshotted through items_of. Unlike
        // get_messages(), it is not required to be an exact list.
        recording_ = read_all(trace.attr("events"), &Event::read_event);
    }
    count_ = recording_->events.size();
}

}  // namespace kit
