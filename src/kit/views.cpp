/*
 * Builds the native views over a trace. A native store whose message events all kept their fields
 * is shared as it is; otherwise the message events are read into a new Recording flagged
 * read_through_python, each Slot keeping the original Python object. Every content accessor passes
 * through content_value, which returns text or absent content, raises a kept read error again, or
 * raises a TypeError naming the turn; only after that check do content_lower and content_length
 * read the event's derived forms.
 */
#include "kit/views.hpp"

#include "kit/message.hpp"
#include "kit/text.hpp"

namespace kit {

namespace {

// The items of a list as they are now: user code run while reading an event may change it.
py::tuple items_of(py::handle sequence) {
    // Takes a tuple snapshot, so user code that changes the list while an event is read does not
    // change what is walked.
    PyObject* items = PySequence_Tuple(sequence.ptr());
    if (items == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::tuple>(items);
}

template <typename Read>
std::shared_ptr<const Recording> read_all(py::handle sequence, Read read) {
    py::tuple items = items_of(sequence);
    auto recording = std::make_shared<Recording>();
    // Marks that fields may hold failed reads, which raise_read_errors checks.
    recording->read_through_python = true;
    recording->events.reserve(items.size());
    for (py::handle item : items) {
        recording->events.push_back(Slot{read(item), py::reinterpret_borrow<py::object>(item)});
    }
    return recording;
}

std::shared_ptr<const Recording> message_recording(py::handle trace, bool& positions) {
    positions = false;
    if (const TraceStore* store = native_store(trace)) {
        std::shared_ptr<const Recording> recording = store->recording();
        // Every message kept its fields, so the store's own Recording is shared and nothing is
        // read again.
        if (recording->unkept_messages == 0) {
            positions = true;
            return recording;
        }
        // Events whose data is not a dict are read again, as their data may have changed.
        auto refreshed = std::make_shared<Recording>();
        refreshed->read_through_python = true;
        for (std::uint32_t position : recording->messages) {
            const Slot& slot = recording->events[position];
            std::shared_ptr<Event> event =
                slot.event->fields_kept() ? slot.event : Event::read_message(slot.get());
            refreshed->events.push_back(Slot{std::move(event), slot.get()});
        }
        return refreshed;
    }
    return read_all(messages_of(trace), &Event::read_message);
}

}  // namespace

Messages::Messages(py::handle trace) : EventList(nullptr, nullptr) {
    bool positions = false;
    recording_ = message_recording(trace, positions);
    positions_ = positions ? &recording_->messages : nullptr;
}

Messages::Messages(std::shared_ptr<const Recording> recording)
    : EventList(std::move(recording), nullptr) {}

Messages Messages::of_list(py::handle events, std::string_view what) {
    // Only an exact list is accepted; a list subclass is rejected too.
    if (!PyList_CheckExact(events.ptr())) {
        throw py::type_error(std::string(what) + " must be a list, got " + type_name(events));
    }
    return Messages(read_all(events, &Event::read_message));
}

const Value& Messages::sender(std::size_t i, SenderRule rule) const {
    const Event& event = (*this)[i];
    if (rule == SenderRule::FallbackToAgent) return event.sender_or_agent();
    // An absent sender or receiver reads as empty text, so it compares as "".
    return event.sender().is_absent() ? Value::empty_text() : event.sender();
}

const Value& Messages::receiver(std::size_t i) const {
    const Event& event = (*this)[i];
    return event.receiver().is_absent() ? Value::empty_text() : event.receiver();
}

const Value& Messages::content_value(std::size_t i) const {
    const Value& content = (*this)[i].content();
    // Text and absent content pass; a kept error is raised again; any other kind becomes the
    // TypeError below.
    switch (content.kind()) {
        case Value::Kind::Text:
        case Value::Kind::Absent:
            return content;
        case Value::Kind::Error:
            content.raise();
        case Value::Kind::Other:
            break;
    }
    // Reading the turn and the type name needs Python, and callers may not hold the GIL.
    py::gil_scoped_acquire gil;
    throw py::type_error("message content at turn " + text_form(turn(i)) + " must be text, got " +
                         type_name(content.object()));
}

std::string_view Messages::content(std::size_t i) const {
    return content_value(i).text();
}

std::string_view Messages::content_lower(std::size_t i) const {
    // Called only so that an unreadable content raises before its derived forms are read.
    content_value(i);
    return (*this)[i].content_lower();
}

std::size_t Messages::content_length(std::size_t i) const {
    content_value(i);
    return (*this)[i].content_length();
}

void Messages::raise_read_errors(SenderRule rule) const {
    // Events recorded by a trace itself are read without errors.
    if (!recording_->read_through_python) return;
    // Raises the first error met, in message order and sender before receiver.
    for (std::size_t i = 0; i < size(); ++i) {
        for (const Value* field : {&sender(i, rule), &receiver(i)}) {
            if (field->kind() == Value::Kind::Error) field->raise();
        }
    }
}

Events::Events(py::handle trace) : EventList(nullptr, nullptr) {
    // A native store shares its Recording of every event; any other trace has its `events` read
    // through Python.
    if (const TraceStore* store = native_store(trace)) {
        recording_ = store->recording();
    } else {
        recording_ = read_all(trace.attr("events"), &Event::read_event);
    }
}

}  // namespace kit
