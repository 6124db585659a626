/*
 * Reads the message events of a trace through Python objects. MessageView holds an event and its
 * data mapping, taken from a TraceEvent's kept dict when there is one and from event.data
 * otherwise. Each key is read with its own default: straight from an exact dict by interned name,
 * or through data.get for any other mapping. MessageList takes trace.get_messages() and reads each
 * event's sender and receiver once. It lowers a content only when content_lower first asks for it,
 * then keeps it. Every read calls into Python.
 */
#include "kit/message.hpp"

#include "kit/params.hpp"
#include "kit/text.hpp"

namespace kit {

namespace {

// Interned once per module; the names are looked up for every message of every trace.
PyObject* interned(const char* name) {
    PyObject* text = PyUnicode_InternFromString(name);
    if (text == nullptr) throw py::error_already_set();
    return text;
}

// An exact dict is looked up directly, so a missing key gives `fallback` without calling get(). An
// error raised while hashing or comparing the key propagates rather than counting as absent. Any
// other mapping, dict subclasses included, has its own get() called.
py::object dict_get(py::handle data, PyObject* key, py::handle fallback) {
    if (PyDict_CheckExact(data.ptr())) {
        PyObject* found = PyDict_GetItemWithError(data.ptr(), key);
        if (found != nullptr) return py::reinterpret_borrow<py::object>(found);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(fallback);
    }
    return data.attr("get")(py::handle(key), fallback);
}

py::object empty_text() {
    return py::str("");
}

}  // namespace

py::list messages_of(py::handle trace) {
    py::object messages = trace.attr("get_messages")();
    if (!PyList_CheckExact(messages.ptr())) {
        throw py::type_error("trace.get_messages() must return a list, got " + type_name(messages));
    }
    // Ownership passes from `messages` to the returned list with no reference-count change.
    return py::reinterpret_steal<py::list>(messages.release());
}

// A TraceEvent's data is read from the dict it keeps behind its read-only view, the fast way.
py::object data_of(py::handle event) {
    if (is_trace_event(event)) {
        py::object mapping = (*event_in(event))->data_mapping();
        // The kept mapping may be null or not an exact dict; the event's `data` attribute is read
        // then.
        if (mapping && PyDict_CheckExact(mapping.ptr())) return mapping;
    }
    return event.attr("data");
}

MessageView::MessageView(py::handle event)
    : event_(py::reinterpret_borrow<py::object>(event)), data_(data_of(event)) {}

py::object MessageView::turn() const {
    return event_.attr("turn");
}

py::object MessageView::agent() const {
    return event_.attr("agent");
}

py::object MessageView::get(std::string_view key, py::handle fallback) const {
    return lookup(data_, key, fallback);
}

py::object MessageView::sender(SenderRule rule) const {
    static PyObject* const key = interned("sender");
    if (rule == SenderRule::Strict) return dict_get(data_, key, empty_text());
    // A private object tells "key absent" apart from any value the key may hold, None included.
    static PyObject* const absent =
        PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    py::object found = dict_get(data_, key, absent);
    // A sender key holding None or "" is returned as it is. Only an absent key falls back to the
    // agent, and only to a truthy one.
    if (found.ptr() != absent) return found;
    py::object agent = event_.attr("agent");
    if (as_truth(agent)) return agent;
    return empty_text();
}

py::object MessageView::receiver() const {
    static PyObject* const key = interned("receiver");
    return dict_get(data_, key, empty_text());
}

py::object MessageView::content() const {
    static PyObject* const key = interned("content");
    return dict_get(data_, key, empty_text());
}

py::object MessageView::metadata() const {
    static PyObject* const key = interned("metadata");
    // A new empty dict is made on each call, so a caller that changes it affects no other
    // message's metadata.
    return dict_get(data_, key, py::dict());
}

void MessageView::require_text_content(py::handle content) const {
    if (is_text(content)) return;
    throw py::type_error("message content at turn " + text_form(turn()) + " must be text, got " +
                         type_name(content));
}

std::string MessageView::content_text() const {
    py::object text = content();
    require_text_content(text);
    return utf8(text);
}

std::string MessageView::content_lower() const {
    py::object text = content();
    require_text_content(text);
    return lower(text);
}

py::str MessageView::content_str() const {
    py::object text = content();
    require_text_content(text);
    // The reference checked above is handed over as the result, with no conversion.
    return py::reinterpret_steal<py::str>(text.release());
}

MessageList::MessageList(py::handle trace, SenderRule rule) {
    py::list events = messages_of(trace);
    entries_.reserve(py::len(events));
    // Walked through a tuple copy: reading an event's attributes may run code that changes the
    // list.
    for (py::handle event : py::tuple(events)) {
        MessageView view(event);
        py::object sender = view.sender(rule);
        py::object receiver = view.receiver();
        // `lowered` starts empty and is filled by content_lower.
        entries_.push_back(Entry{std::move(view), std::move(sender), std::move(receiver), {}});
    }
}

const std::string& MessageList::content_lower(std::size_t i) const {
    std::optional<std::string>& lowered = entries_[i].lowered;
    // If lowering raises (the content is not text), nothing is stored, so the next call reads the
    // content again and raises again.
    if (!lowered) lowered = entries_[i].view.content_lower();
    return *lowered;
}

bool same(py::handle a, py::handle b) {
    // Identical objects count as equal without calling __eq__, as PyObject_RichCompareBool does
    // for Py_EQ. A result of -1 means __eq__ or its truth test raised.
    const int equal = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (equal < 0) throw py::error_already_set();
    return equal == 1;
}

std::int64_t turn_number(py::handle turn) {
    return as_integer(turn, "event turn").get();
}

}  // namespace kit
