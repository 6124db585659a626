#include "kit/store/views.hpp"

#include <algorithm>
#include <stdexcept>

#include "kit/bind/errors.hpp"
#include "kit/bind/keep.hpp"
#include "kit/bind/python_thread.hpp"
#include "kit/bind/text.hpp"

namespace kit {

namespace {

// ---------------------------------------------------------------------------------------------
// Failed reads: what reading a field through Python raised, held in the field's place

struct FailedReadObject {
    PyObject_HEAD PyObject* error;
    PyObject* traceback;  // the one it was kept with, or None
};

FailedReadObject* failed_of(PyObject* self) {
    return reinterpret_cast<FailedReadObject*>(self);
}

// Raises the kept error. Each raise adds its frames to the error's traceback: it starts again
// from the one it was kept with, so raising it again and again does not pile up entries.
PyObject* raise_kept(PyObject* self) {
    FailedReadObject* failed = failed_of(self);
    PyException_SetTraceback(failed->error, failed->traceback);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(failed->error)), failed->error);
    return nullptr;
}

PyObject* failed_unary(PyObject* self) {
    return raise_kept(self);
}

PyObject* failed_binary(PyObject* self, PyObject*) {
    return raise_kept(self);
}

PyObject* failed_compare(PyObject* self, PyObject*, int) {
    return raise_kept(self);
}

PyObject* failed_call(PyObject* self, PyObject*, PyObject*) {
    return raise_kept(self);
}

int failed_inquiry(PyObject* self) {
    raise_kept(self);
    return -1;
}

int failed_contains(PyObject* self, PyObject*) {
    raise_kept(self);
    return -1;
}

Py_ssize_t failed_length(PyObject* self) {
    raise_kept(self);
    return -1;
}

Py_hash_t failed_hash(PyObject* self) {
    raise_kept(self);
    return -1;
}

int failed_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(failed_of(self)->error);
    Py_VISIT(failed_of(self)->traceback);
    return 0;
}

int failed_clear(PyObject* self) {
    Py_CLEAR(failed_of(self)->error);
    Py_CLEAR(failed_of(self)->traceback);
    return 0;
}

void failed_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    failed_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// The type of failed reads: every use Python makes of one raises its error.
PyTypeObject* failed_read_type() {
    static PyTypeObject* const type = [] {
        static PyType_Slot slots[] = {
            {Py_tp_dealloc, reinterpret_cast<void*>(failed_dealloc)},
            {Py_tp_traverse, reinterpret_cast<void*>(failed_traverse)},
            {Py_tp_clear, reinterpret_cast<void*>(failed_clear)},
            {Py_tp_richcompare, reinterpret_cast<void*>(failed_compare)},
            {Py_tp_repr, reinterpret_cast<void*>(failed_unary)},
            {Py_tp_str, reinterpret_cast<void*>(failed_unary)},
            {Py_tp_hash, reinterpret_cast<void*>(failed_hash)},
            {Py_tp_getattro, reinterpret_cast<void*>(failed_binary)},
            {Py_tp_iter, reinterpret_cast<void*>(failed_unary)},
            {Py_tp_call, reinterpret_cast<void*>(failed_call)},
            {Py_nb_bool, reinterpret_cast<void*>(failed_inquiry)},
            {Py_mp_length, reinterpret_cast<void*>(failed_length)},
            {Py_mp_subscript, reinterpret_cast<void*>(failed_binary)},
            {Py_sq_contains, reinterpret_cast<void*>(failed_contains)},
            {0, nullptr},
        };
        static PyType_Spec spec = {
            "korvale.trace.FailedRead", sizeof(FailedReadObject), 0,
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
        PyObject* made = PyType_FromSpec(&spec);
        if (made == nullptr) throw nb::python_error();
        return reinterpret_cast<PyTypeObject*>(keep(nb::steal<nb::object>(made)).ptr());
    }();
    return type;
}

bool is_failed(PyObject* object) {
    return object != nullptr && Py_TYPE(object) == failed_read_type();
}

// A failed read of the Python error now set, which it fetches and clears.
nb::object failed_read() {
    PyObject* type = nullptr;
    PyObject* error = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &error, &traceback);
    PyErr_NormalizeException(&type, &error, &traceback);
    Py_XDECREF(type);
    if (error == nullptr) {
        Py_XDECREF(traceback);
        throw std::logic_error("a failed read kept without an error");
    }
    if (traceback == nullptr) traceback = Py_NewRef(Py_None);
    PyTypeObject* failed_type = failed_read_type();
    PyObject* made = failed_type->tp_alloc(failed_type, 0);
    if (made == nullptr) {
        Py_DECREF(error);
        Py_DECREF(traceback);
        throw nb::python_error();
    }
    failed_of(made)->error = error;
    failed_of(made)->traceback = traceback;
    return nb::steal<nb::object>(made);
}

[[noreturn]] void raise_failed(nb::handle failed) {
    raise_kept(failed.ptr());
    throw nb::python_error();
}

void raise_if_failed_object(nb::handle object) {
    if (is_failed(object.ptr())) raise_failed(object);
}

// ---------------------------------------------------------------------------------------------
// Reading event objects through Python

// A private object that tells "key absent" apart from any value the key may hold.
nb::handle absent_marker() {
    static nb::handle const marker = keep(nb::steal<nb::object>(
        PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type))));
    return marker;
}

// getattr(object, name), or a failed read.
nb::object attribute(nb::handle object, PyObject* name) {
    PyObject* found = PyObject_GetAttr(object.ptr(), name);
    if (found == nullptr) return failed_read();
    return nb::steal<nb::object>(found);
}

// data.get(key) read into a field: a dict directly, anything else through its get(); a failed
// read where that raised.
Value field_of(nb::handle data, PyObject* key, bool subclass_is_text) {
    if (PyDict_CheckExact(data.ptr())) {
        PyObject* found = PyDict_GetItemWithError(data.ptr(), key);
        if (found != nullptr) return Value::of(found, subclass_is_text);
        if (PyErr_Occurred()) return Value::of_other(failed_read());
        return Value();
    }
    PyObject* get = PyObject_GetAttrString(data.ptr(), "get");
    if (get == nullptr) return Value::of_other(failed_read());
    PyObject* found = PyObject_CallFunctionObjArgs(get, key, absent_marker().ptr(), nullptr);
    Py_DECREF(get);
    if (found == nullptr) return Value::of_other(failed_read());
    nb::object held = nb::steal<nb::object>(found);
    if (found == absent_marker().ptr()) return Value();
    return Value::of(held, subclass_is_text);
}

// Whether a missing sender falls back to `agent` (a failed read of it does, and raises where
// the sender is used); a truth that raised is put in the agent's place, to be raised there.
bool agent_counts(Value& agent) {
    if (agent.is_text()) return !agent.text().empty();
    nb::object object = agent.object();
    if (is_failed(object.ptr())) return true;
    const int truth = PyObject_IsTrue(object.ptr());
    if (truth < 0) {
        agent = Value::of_other(failed_read());
        return true;
    }
    return truth == 1;
}

// A message event as any object with `turn`, `agent` and `data` (and data.get) offers it: read
// once, an error reading a field kept in its place. A TraceEvent keeping its fields is its own.
std::shared_ptr<Event> read_message(nb::handle object) {
    if (is_trace_event(object)) {
        const std::shared_ptr<Event>* held = event_in(object);
        if (held != nullptr && (*held)->fields_kept()) return *held;
    }
    static PyObject* const data_name = interned("data");
    static PyObject* const agent_name = interned("agent");
    static PyObject* const turn_name = interned("turn");
    static PyObject* const sender = interned("sender");
    static PyObject* const receiver = interned("receiver");
    static PyObject* const content = interned("content");
    Event::Shown shown;
    shown.message = shown.fields_read = true;
    const nb::object data = attribute(object, data_name);
    if (is_failed(data.ptr())) {
        shown.sender = shown.receiver = shown.content = Value::of_other(data);
    } else {
        shown.sender = field_of(data, sender, false);
        shown.receiver = field_of(data, receiver, false);
        shown.content = field_of(data, content, true);
    }
    shown.agent = Value::of(attribute(object, agent_name), false);
    if (shown.sender.is_absent()) shown.agent_counts = agent_counts(shown.agent);
    shown.turn = attribute(object, turn_name);
    return Event::of_shown(std::move(shown));
}

// Any event of `trace.events`, read the same way: its type, agent, turn and data.
Event::Shown shown_event(nb::handle object) {
    static PyObject* const type_name = interned("type");
    static PyObject* const agent_name = interned("agent");
    static PyObject* const turn_name = interned("turn");
    static PyObject* const data_name = interned("data");
    Event::Shown shown;
    shown.type = Value::of(attribute(object, type_name), false);
    shown.agent = Value::of(attribute(object, agent_name), false);
    shown.turn = attribute(object, turn_name);
    shown.data = attribute(object, data_name);
    return shown;
}

std::shared_ptr<Event> read_event(nb::handle object) {
    return Event::of_shown(shown_event(object));
}

// ---------------------------------------------------------------------------------------------
// The views

// The items of a list as they are now: user code run while reading an event may change it.
nb::tuple items_of(nb::handle sequence) {
    PyObject* items = PySequence_Tuple(sequence.ptr());
    if (items == nullptr) throw nb::python_error();
    return nb::steal<nb::tuple>(items);
}

// trace.get_messages(), which must return a plain list.
nb::list messages_of(nb::handle trace) {
    nb::object messages = trace.attr("get_messages")();
    if (!PyList_CheckExact(messages.ptr())) {
        throw type_error("trace.get_messages() must return a list, got " +
                         kit::type_name(messages));
    }
    return nb::steal<nb::list>(messages.release());
}

template <typename Read>
std::shared_ptr<const Recording> read_all(nb::handle sequence, Read read) {
    nb::tuple items = items_of(sequence);
    auto recording = std::make_shared<Recording>();
    recording->events.reserve(items.size());
    for (nb::handle item : items) recording->add(read(item), nb::borrow<nb::object>(item));
    return recording;
}

// The recording a Messages view reads, and whether it was read through Python here.
std::pair<std::shared_ptr<const Recording>, bool> message_recording(nb::handle trace) {
    if (const TraceStore* store = native_store(trace, TraceMember::Messages)) {
        std::shared_ptr<const Recording> recording = store->recording();
        if (recording->unkept_messages == 0) return {recording, false};
        // Events whose fields are not held are read again, as their data may have changed.
        auto refreshed = std::make_shared<Recording>();
        refreshed->names = recording->names;
        for (const MessageRow& row : recording->messages) {
            const Slot& slot = recording->events[row.position];
            std::shared_ptr<Event> event =
                slot.event->fields_kept() ? slot.event : read_message(slot.get());
            refreshed->add(std::move(event), slot.get());
        }
        return {refreshed, true};
    }
    return {read_all(messages_of(trace), &read_message), true};
}

// The events of a store, those of a TraceEvent subclass read again through Python.
std::shared_ptr<const Recording> events_read_now(std::shared_ptr<const Recording> recording) {
    if (recording->read_by_python == 0) return recording;
    auto refreshed = std::make_shared<Recording>();
    refreshed->names = recording->names;
    refreshed->events.reserve(recording->events.size());
    for (const Slot& slot : recording->events) {
        if (slot.read_by == ReadBy::Python) {
            refreshed->add(read_event(slot.get()), slot.get(), ReadBy::Python);
        } else {
            refreshed->add(slot.event, slot.object);
        }
    }
    return refreshed;
}

}  // namespace

void raise_if_failed(const Value& field) {
    if (field.kind() != Value::Kind::Other) return;
    TakeGil gil;
    raise_if_failed_object(field.object());
}

std::shared_ptr<Event> read_record(nb::handle object) {
    Event::Shown shown = shown_event(object);
    nb::object type = shown.type.object();
    raise_if_failed_object(type);
    if (shown.type.is_plain_text()) {
        shown.message = shown.type.text() == "message";
    } else {
        static PyObject* const message = interned("message");
        const int is_message = PyObject_RichCompareBool(type.ptr(), message, Py_EQ);
        if (is_message < 0) throw nb::python_error();
        shown.message = is_message == 1;
    }
    return Event::of_shown(std::move(shown));
}

void EventList::read_nested_ahead(std::span<const std::size_t> positions) const {
    // The dicts are gathered first, so that nothing but the reads lies between them.
    constexpr std::size_t kGathered = 32;
    PyObject* dicts[kGathered];
    while (!positions.empty()) {
        const std::span<const std::size_t> some =
            positions.first(std::min(positions.size(), kGathered));
        positions = positions.subspan(some.size());
        std::size_t held = 0;
        for (const std::size_t i : some) {
            if (i >= count_) continue;
            if (PyObject* dict = (*this)[i].held_nested_dict()) dicts[held++] = dict;
        }
        for (std::size_t k = 0; k < held; ++k) {
            Py_ssize_t position = 0;
            PyObject* value = nullptr;
            if (PyDict_Next(dicts[k], &position, nullptr, &value)) prefetch_line(value);
        }
    }
}

nb::object EventList::turn(std::size_t i) const {
    nb::object turn = (*this)[i].turn();
    if (read_through_python_) raise_if_failed_object(turn);
    return turn;
}

std::string EventList::at_turn(std::size_t i) const {
    nb::object turn = (*this)[i].turn();
    if (is_failed(turn.ptr())) return "";
    return " at turn " + text_form(turn);
}

Messages::Messages(nb::handle trace) : Messages(message_recording(trace)) {}

Messages::Messages(Read read) {
    recording_ = std::move(read.first);
    read_through_python_ = read.second;
    of_messages_ = true;
    rows_ = recording_->messages.data();
    count_ = recording_->messages.size();
}

Messages Messages::of_list(nb::handle events, std::string_view what) {
    if (!PyList_CheckExact(events.ptr())) {
        throw type_error(std::string(what) + " must be a list, got " + kit::type_name(events));
    }
    return Messages(Read(read_all(events, &read_message), true));
}

const Value& Messages::content_value(std::size_t i) const {
    const Value& content = (*this)[i].content();
    if (content.is_text() || content.is_absent()) return content;
    raise_if_failed(content);
    TakeGil gil;
    throw type_error("message content" + at_turn(i) + " must be text, got " +
                     kit::type_name(content.object()));
}

Events::Events(nb::handle trace) {
    if (const TraceStore* store = native_store(trace, TraceMember::Events)) {
        recording_ = events_read_now(store->recording());
        read_through_python_ = recording_ != store->recording();
    } else {
        recording_ = read_all(trace.attr("events"), &read_event);
        read_through_python_ = true;
    }
    count_ = recording_->events.size();
}

}  // namespace kit
