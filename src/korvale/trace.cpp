// The recorded trace of one simulated run, held natively (kit/trace_store.hpp), and its JSON
// Lines file form (kit/jsonl.hpp).

#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "kit/errors.hpp"
#include "kit/event.hpp"
#include "kit/jsonl.hpp"
#include "kit/text.hpp"
#include "kit/trace_store.hpp"
#include "kit/unicode.hpp"

namespace py = pybind11;

namespace {

const char* const kModuleDoc =
    R"(The recorded trace of one simulated run, and its JSON Lines file form.

One event per line: {"turn": 3, "agent": "planner", "type": "message", "data": {...}}.
Message events have type "message" and data with "sender", "receiver", "content" and
"metadata"; state snapshots have type "state_change" and data {"state": {...}}.
)";

const char* const kEventDoc = R"(One recorded event: turn, agent, type and data.

An event is a record: its fields cannot be set, and `data` is a read-only view of a copy of the
mapping given (a dict is copied; another mapping is shown as it is).
)";

const char* const kTraceDoc = R"(Events in recording order; message events are also kept apart,
since every checker asks for them. The same event object is handed out every time.
)";

const char* const kFromJsonlDoc = R"(Read a JSON Lines trace; blank lines are skipped. A malformed
line raises ValueError naming the file and the line number.)";

const char* const kToJsonlDoc =
    R"(Write the trace as JSON Lines. Every event is checked first, so an
event the reader would refuse is a ValueError before anything is written; the file is written
beside the target and renamed over it, so a failed write leaves an existing trace as it was.
Values JSON has no form for (dates, custom objects) are written as their text form.)";

using EventClass = py::class_<kit::Event, std::shared_ptr<kit::Event>>;

std::shared_ptr<kit::Event> event_of(py::handle object) {
    if (!py::isinstance<kit::Event>(object)) {
        throw py::type_error("a trace holds TraceEvent objects, got " + kit::type_name(object));
    }
    return object.cast<std::shared_ptr<kit::Event>>();
}

void add(kit::TraceStore& store, py::handle object) {
    store.add(event_of(object), py::reinterpret_borrow<py::object>(object));
}

// The data as a plain mapping: a copy of the dict an event keeps, else what it was given.
py::object plain_data(const kit::Event& event) {
    py::object mapping = event.data_mapping();
    if (mapping && PyDict_CheckExact(mapping.ptr())) {
        return py::reinterpret_steal<py::object>(PyDict_Copy(mapping.ptr()));
    }
    return mapping ? mapping : event.data();
}

py::object shown_data(const kit::Event& event) {
    py::object mapping = event.data_mapping();
    return mapping ? mapping : event.data();
}

py::object event_equals(py::handle self, py::handle other) {
    if (Py_TYPE(self.ptr()) != Py_TYPE(other.ptr()))
        return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    const auto& a = self.cast<const kit::Event&>();
    const auto& b = other.cast<const kit::Event&>();
    py::tuple left = py::make_tuple(a.turn(), a.agent(), a.type(), a.data());
    py::tuple right = py::make_tuple(b.turn(), b.agent(), b.type(), b.data());
    return py::bool_(left.equal(right));
}

std::string event_repr(py::handle self) {
    const auto& event = self.cast<const kit::Event&>();
    py::handle type(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
    return kit::utf8(py::str("{}(turn={!r}, agent={!r}, type={!r}, data={!r})")
                         .format(type.attr("__qualname__"), event.turn(), event.agent(),
                                 event.type(), shown_data(event)));
}

void define_event(py::module_& module) {
    EventClass(module, "TraceEvent", kEventDoc)
        .def(py::init(&kit::Event::from_python), py::arg("turn"), py::arg("agent"), py::arg("type"),
             py::arg("data") = py::dict())
        .def_property_readonly("turn", &kit::Event::turn)
        .def_property_readonly("agent", &kit::Event::agent)
        .def_property_readonly("type", &kit::Event::type)
        .def_property_readonly("data", &kit::Event::data)
        .def(
            "to_dict",
            [](const kit::Event& event) {
                py::dict out;
                out["turn"] = event.turn();
                out["agent"] = event.agent();
                out["type"] = event.type();
                out["data"] = plain_data(event);
                return out;
            },
            "The event as a plain dict, its data a copy.")
        .def("__eq__", &event_equals)
        .def("__repr__", &event_repr)
        .def(py::pickle(
            [](const kit::Event& event) {
                return py::make_tuple(event.turn(), event.agent(), event.type(), plain_data(event));
            },
            [](py::tuple state) {
                return kit::Event::from_python(state[0], state[1], state[2], state[3]);
            }));
}

kit::TraceStore snapshot(const kit::TraceStore& store, py::object turn) {
    kit::TraceStore out;
    std::optional<std::int64_t> limit;
    if (PyLong_CheckExact(turn.ptr())) {
        int overflow = 0;
        const long long number = PyLong_AsLongLongAndOverflow(turn.ptr(), &overflow);
        if (overflow == 0) limit = number;
    }
    for (const kit::Slot& slot : store.recording()->events) {
        const std::optional<std::int64_t>& own = slot.event->turn_number();
        bool kept = false;
        if (own && limit) {
            kept = *own <= *limit;
        } else {
            const int compared =
                PyObject_RichCompareBool(slot.event->turn().ptr(), turn.ptr(), Py_LE);
            if (compared < 0) throw py::error_already_set();
            kept = compared == 1;
        }
        if (kept) out.add(slot.event, slot.object);
    }
    return out;
}

void define_trace(py::module_& module) {
    py::class_<kit::TraceStore> trace(module, "Trace", kTraceDoc);
    trace
        .def(py::init([](py::iterable events) {
                 kit::TraceStore store;
                 for (py::handle event : events) add(store, event);
                 return store;
             }),
             py::arg("events") = py::tuple())
        .def("add", &add, py::arg("event"), "Add one event at the end.")
        .def_property_readonly("events", &kit::TraceStore::events,
                               "Every event in recording order (a new list).")
        .def("get_messages", &kit::TraceStore::messages,
             "The message events in recording order (a new list).")
        .def("snapshot", &snapshot, py::arg("turn"),
             "A new trace of the events whose turn is at most `turn`.")
        .def(
            "to_jsonl",
            [](const kit::TraceStore& store, py::object path) { kit::jsonl::write(store, path); },
            py::arg("path"), kToJsonlDoc)
        .def("__len__", &kit::TraceStore::size)
        .def("__repr__",
             [](const kit::TraceStore& store) {
                 return "Trace(" + std::to_string(store.size()) + " events, " +
                        std::to_string(store.message_count()) + " messages)";
             })
        .def(py::pickle([](const kit::TraceStore& store) { return store.events(); },
                        [](py::list events) {
                            kit::TraceStore store;
                            for (py::handle event : events) add(store, event);
                            return store;
                        }));
    py::cpp_function reader(
        [](py::object cls, py::object path) {
            py::object trace = cls();
            kit::jsonl::read(path, trace.cast<kit::TraceStore&>());
            return trace;
        },
        py::name("from_jsonl"), py::arg("cls"), py::arg("path"), py::doc(kFromJsonlDoc));
    trace.attr("from_jsonl") = py::module_::import("builtins").attr("classmethod")(reader);
}

}  // namespace

PYBIND11_MODULE(trace, module) {
    module.doc() = kModuleDoc;
    kit::install_error_translator();
    module.attr("MESSAGE") = "message";
    module.attr("STATE_CHANGE") = "state_change";
    define_event(module);
    define_trace(module);
    module.def(
        "_lower",
        [](py::handle text) {
            kit::require_text(text, "text");
            return kit::to_str(kit::lower_text(kit::utf8(text)));
        },
        py::arg("text"), "str.lower() as the native store computes it (for tests).");
}
