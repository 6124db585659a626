#include "kit/store/trace_store.hpp"

#include <algorithm>

#include "kit/bind/errors.hpp"
#include "kit/bind/text.hpp"

namespace kit {

namespace {

// A list of the objects of `count` slots, the i-th at `slot_at(i)`.
template <typename SlotAt>
nb::object object_list(std::size_t count, SlotAt slot_at) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(count));
    if (list == nullptr) throw nb::python_error();
    nb::object out = nb::steal<nb::object>(list);
    for (std::size_t i = 0; i < count; ++i) {
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), slot_at(i).get().release().ptr());
    }
    return out;
}

// Appends to a kept list, or drops it (to be made again) for an event without its object yet.
void keep_in_step(nb::object& list, const nb::object& object) {
    if (!list) return;
    if (!object) {
        list = nb::object();
    } else if (PyList_Append(list.ptr(), object.ptr()) < 0) {
        throw nb::python_error();
    }
}

nb::list copy_of(const nb::object& list) {
    PyObject* copy = PyList_GetSlice(list.ptr(), 0, PY_SSIZE_T_MAX);
    if (copy == nullptr) throw nb::python_error();
    return nb::steal<nb::list>(copy);
}

}  // namespace

nb::object Slot::get() const {
    if (!object) {
        object = event_object(event);
        // The object holds the event for the slot from now on.
        if (holds_event) {
            holds_event = false;
            event->drop_holder();
        }
    }
    return object;
}

const Value* NameTable::find(std::string_view name) const {
    if (name.empty()) return &Value::empty_text();
    auto found = names_.find(name);
    return found != names_.end() ? found->second.get() : nullptr;
}

const Value& NameTable::add(std::string_view name) {
    auto copy = std::make_shared<const Value>(Value::of_text(name));
    const Value& added = *copy;
    names_.emplace(added.text(), std::move(copy));
    return added;
}

namespace {

EventKind kind_of(const Event& event) {
    const Value& type = event.type_value();
    if (!type.is_plain_text()) return EventKind::NotText;
    if (type.text() == "message") return EventKind::Message;
    if (type.text() == "state_change") return EventKind::StateChange;
    return EventKind::OtherText;
}

}  // namespace

const Value& Recording::intern(const Value& value) {
    if (!value.is_plain_text()) return value;
    if (const Value* held = names->find(value.text())) return *held;
    // A walk may be reading a shared table without the GIL: the new name goes into a copy.
    if (names.use_count() > 1) names = std::make_shared<NameTable>(*names);
    return names->add(value.text());
}

void Recording::add(std::shared_ptr<Event> event, nb::object object, ReadBy read_by) {
    keep_in_step(event_list, object);
    if (read_by == ReadBy::Python) ++read_by_python;
    if (event->is_message()) {
        keep_in_step(message_list, object);
        if (!event->fields_kept()) ++unkept_messages;
        const Value& sender = event->sender().is_absent() ? Value::empty_text() : event->sender();
        const Value& receiver =
            event->receiver().is_absent() ? Value::empty_text() : event->receiver();
        if (!sender.is_plain_text() || !event->sender_or_agent().is_plain_text() ||
            !receiver.is_plain_text()) {
            ++python_names;
        }
        const StoredText* content = event->stored_content();
        const std::string_view text = content != nullptr ? content->text() : std::string_view();
        const std::optional<std::int64_t>& turn = event->turn_number();
        messages.push_back(MessageRow{
            event.get(), content != nullptr ? text.data() : nullptr, text.size(), &intern(sender),
            &intern(event->sender_or_agent()), &intern(receiver), turn.value_or(0),
            static_cast<std::uint32_t>(events.size()), turn.has_value(), event->content().kind(),
            content != nullptr ? content->ascii() : event->content().is_absent()});
    }
    const EventKind kind = kind_of(*event);
    // Agents are interned for events other than messages only: messages are many, and walks over
    // every event look for the others.
    const Value* agent =
        kind == EventKind::Message ? &event->agent_value() : &intern(event->agent_value());
    events.emplace_back(std::move(event), std::move(object), agent, kind, read_by);
}

void TraceStore::add(std::shared_ptr<Event> event, nb::object object, ReadBy read_by) {
    writable().add(std::move(event), std::move(object), read_by);
}

Recording& TraceStore::writable() {
    if (recording_.use_count() > 1) {
        recording_ = std::make_shared<Recording>(*recording_);
        recording_->event_list = nb::object();
        recording_->message_list = nb::object();
    }
    return *recording_;
}

// Making an event object may run Python code (a collection) that adds to this store: the
// recording read is held, so that an add copies it rather than grow it under the walk.
nb::list TraceStore::events() const {
    const std::shared_ptr<Recording> held = recording_;
    Recording& recording = *held;
    if (!recording.event_list) {
        recording.event_list =
            object_list(recording.events.size(),
                        [&](std::size_t i) -> const Slot& { return recording.events[i]; });
    }
    return copy_of(recording.event_list);
}

nb::list TraceStore::messages() const {
    const std::shared_ptr<Recording> held = recording_;
    Recording& recording = *held;
    if (!recording.message_list) {
        recording.message_list =
            object_list(recording.messages.size(), [&](std::size_t i) -> const Slot& {
                return recording.events[recording.messages[i].position];
            });
    }
    return copy_of(recording.message_list);
}

int TraceStore::traverse(visitproc visit, void* arg) const {
    // A recording a check reads is held by the check too, which the collector does not see: its
    // objects count as held from outside until the check lets go.
    if (recording_.use_count() != 1) return 0;
    for (const Slot& slot : recording_->events) {
        Py_VISIT(slot.object.ptr());
        if (slot.holds_event) {
            if (const int failed = slot.event->traverse(visit, arg)) return failed;
        }
    }
    Py_VISIT(recording_->event_list.ptr());
    Py_VISIT(recording_->message_list.ptr());
    return 0;
}

void TraceStore::clear() {
    if (recording_.use_count() != 1) return;
    Recording& recording = *recording_;
    // Taken out first, the recording left empty: dropping an object may run code that reads it.
    const std::vector<Slot> events = std::move(recording.events);
    recording.events.clear();
    recording.messages.clear();
    recording.unkept_messages = 0;
    recording.read_by_python = 0;
    const nb::object lists[] = {std::move(recording.event_list), std::move(recording.message_list)};
}

namespace {

// Whether `trace`, of a subclass of Trace (`base`), reads `member` as Trace does.
bool reads_as_trace(nb::handle trace, PyTypeObject* base, TraceMember member) {
    PyTypeObject* trace_type = Py_TYPE(trace.ptr());
    if (trace_type->tp_getattro != base->tp_getattro) return false;
    const char* name = member == TraceMember::Messages ? "get_messages" : "events";
    // On the class, a method or property is the object itself, the same unless overridden.
    nb::object own = nb::handle(reinterpret_cast<PyObject*>(base)).attr(name);
    if (!own.is(nb::handle(reinterpret_cast<PyObject*>(trace_type)).attr(name))) return false;
    if (member == TraceMember::Events) return true;  // a property: the object cannot shadow it
    // A method can be shadowed by the object's own attribute: what it is bound to is asked.
    nb::object used = trace.attr(name);
    return PyMethod_Check(used.ptr()) && own.is(PyMethod_GET_FUNCTION(used.ptr())) &&
           trace.is(PyMethod_GET_SELF(used.ptr()));
}

}  // namespace

const TraceStore* native_store(nb::handle trace, TraceMember member) {
    nb::handle type = nb::type<TraceStore>();
    if (!type) return nullptr;
    auto* base = reinterpret_cast<PyTypeObject*>(type.ptr());
    PyTypeObject* trace_type = Py_TYPE(trace.ptr());
    if (trace_type != base) {
        if (!PyType_IsSubtype(trace_type, base) || !reads_as_trace(trace, base, member)) {
            return nullptr;
        }
    }
    return &store_of(trace);
}

TraceStore& store_of(nb::handle trace) {
    nb::handle type = nb::type<TraceStore>();
    if (!type || !PyObject_TypeCheck(trace.ptr(), reinterpret_cast<PyTypeObject*>(type.ptr()))) {
        throw type_error("a Trace is needed, got " + kit::type_name(trace));
    }
    if (!nb::inst_ready(trace)) raise_not_initialised(trace, "Trace");
    return *nb::inst_ptr<TraceStore>(trace);
}

}  // namespace kit
