// The recorded trace of one simulated run, held natively (kit/store/trace_store.hpp), and its
// JSON Lines file form (kit/store/jsonl.hpp).

#include <nanobind/nanobind.h>
#include <structmember.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/bind/errors.hpp"
#include "kit/bind/module.hpp"
#include "kit/bind/pyclass.hpp"
#include "kit/bind/python_thread.hpp"
#include "kit/bind/text.hpp"
#include "kit/search/substring.hpp"
#include "kit/search/unicode.hpp"
#include "kit/store/event.hpp"
#include "kit/store/fast_skip.hpp"
#include "kit/store/first_stop.hpp"
#include "kit/store/jsonl.hpp"
#include "kit/store/trace_store.hpp"
#include "kit/store/views.hpp"

namespace nb = nanobind;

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
A FIFO or a device (a terminal, /dev/null) is written into, never replaced; a folder or a socket
is refused. Values JSON has no form for (dates, custom objects) are written as their text form.)";

const char* const kEventSignature = "TraceEvent(turn, agent, type, data={})\n--\n\n";

// Appends one TraceEvent to `store`, keeping a strong reference to the Python object beside the
// native record. An exact TraceEvent shares the record it already holds. A subclass instance is
// read again through kit::read_record and tagged ReadBy::Python, so later reads such as snapshot()
// go through its attributes. Anything that is not a TraceEvent is a TypeError, and an instance
// whose __init__ never ran is refused before anything is added.
void add(kit::TraceStore& store, nb::handle object) {
    if (!PyObject_TypeCheck(object.ptr(), kit::event_type())) {
        throw kit::type_error("a trace holds TraceEvent objects, got " + kit::type_name(object));
    }
    const std::shared_ptr<kit::Event>* held = kit::event_in(object);
    if (held == nullptr) kit::raise_not_initialised(object, "TraceEvent");
    auto kept = nb::borrow<nb::object>(object);
    if (Py_TYPE(object.ptr()) == kit::event_type()) {
        store.add(*held, std::move(kept));
    } else {
        // A subclass may show its fields otherwise (a property): it is read as it shows them, as
        // it is in a trace of any other kind. The record is shared by the trace's snapshots.
        std::shared_ptr<kit::Event> record = kit::read_record(object);
        record->count_holders();
        store.add(std::move(record), std::move(kept), kit::ReadBy::Python);
    }
}

// Backs the bound `add` method: `self` arrives as a plain handle and its store is found by
// kit::store_of, so only the store is touched and the event goes through the same checks as
// construction.
void add_to(nb::handle trace, nb::handle object) {
    add(kit::store_of(trace), object);
}

// ---------------------------------------------------------------------------------------------
// TraceEvent: a type of its own (kit::EventObject), so that its fields are member slots

kit::EventObject* fields(PyObject* self) {
    // TraceEvent instances are allocated with sizeof(kit::EventObject), so the raw object is
    // reinterpreted to reach its slots.
    return reinterpret_cast<kit::EventObject*>(self);
}

// The event of an initialised TraceEvent object; TypeError for one whose __init__ did not run.
const kit::Event& event_at(PyObject* self) {
    // PyType_GenericNew zero-fills the instance, so `event` stays null until event_init attaches
    // one. Calling TraceEvent.__new__ without __init__ therefore reaches this TypeError rather
    // than a null dereference.
    if (fields(self)->event == nullptr) kit::raise_not_initialised(self, "TraceEvent");
    return **fields(self)->event;
}

// Runs `body` for a slot that nanobind does not dispatch, setting the Python error a C++
// exception stands for; `failed` is what the slot then returns.
template <typename Body, typename Result>
Result guarded(Body body, Result failed) noexcept {
    // The specific handlers come before std::exception because nanobind's python_error derives
    // from it. If the order were reversed, a pending Python exception would be flattened into a
    // RuntimeError carrying only its text.
    try {
        return body();
    } catch (nb::python_error& error) {
        error.restore();
    } catch (const kit::Raised& error) {
        error.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return failed;
}

// The data as a plain mapping: a copy of the dict an event keeps, else what it was given.
nb::object plain_data(const kit::Event& event) {
    // An exact dict is copied shallowly, so mutating the result of to_dict() or an unpickled copy
    // never changes the event. Any other mapping is returned as it is. With no mapping at all, the
    // event's own data object is used.
    nb::object mapping = event.data_mapping();
    if (mapping && PyDict_CheckExact(mapping.ptr())) {
        nb::object copy = nb::steal(PyDict_Copy(mapping.ptr()));
        if (!copy) throw nb::python_error();
        return copy;
    }
    return mapping ? mapping : event.data();
}

// Same choice as plain_data but without the copy; it is used for repr, where nothing escapes to be
// mutated.
nb::object shown_data(const kit::Event& event) {
    nb::object mapping = event.data_mapping();
    return mapping ? mapping : event.data();
}

// Backs TraceEvent(turn, agent, type, data={}). Returns 0 on success and -1 with a Python error
// set, either from the argument parser or through guarded.
int event_init(PyObject* self, PyObject* args, PyObject* keywords) {
    return guarded(
        [&] {
            static const char* names[] = {"turn", "agent", "type", "data", nullptr};
            PyObject* turn = nullptr;
            PyObject* agent = nullptr;
            PyObject* type = nullptr;
            PyObject* data = nullptr;
            // Format "OOO|O": turn, agent and type are required and data is optional, by position
            // or keyword. With one or four-plus-one arguments the parser sets a TypeError and
            // nothing is attached.
            if (!PyArg_ParseTupleAndKeywords(args, keywords, "OOO|O:TraceEvent",
                                             const_cast<char**>(names), &turn, &agent, &type,
                                             &data)) {
                return -1;
            }
            // The check comes after parsing, so a second __init__ with bad arguments reports the
            // argument error. Either way, an attached event is never replaced.
            if (fields(self)->event != nullptr) {
                throw kit::type_error("a TraceEvent is a record and cannot be initialised again");
            }
            // A new empty dict is made on each call, so events built without data never share one
            // default mapping.
            nb::object given =
                data != nullptr ? nb::borrow<nb::object>(data) : nb::object(nb::dict());
            kit::attach_event(
                fields(self),
                kit::Event::from_python(nb::borrow<nb::object>(turn), nb::borrow<nb::object>(agent),
                                        nb::borrow<nb::object>(type), given));
            return 0;
        },
        -1);
}

// Instances of a heap type hold a reference to their type, so the collector must be shown it along
// with the event's own references.
int event_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    return kit::traverse_event_object(self, visit, arg);
}

int event_clear(PyObject* self) {
    kit::clear_event_object(self);
    return 0;
}

// The order matters. The event is detached before weak-reference callbacks run, so a callback that
// reads a trace sharing the event sees it consistently. The memory is freed through the type's
// tp_free before the type reference the instance held is dropped.
void event_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    // Before a weak reference's callback may read a trace that shares the event.
    kit::detach_event_object(self);
    if (fields(self)->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    kit::release_event_object(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* event_compare(PyObject* self, PyObject* other, int op) {
    // Only == and != between two objects of the same exact type are handled. Ordering operators,
    // or a subclass compared with its base, return NotImplemented, so Python falls back to
    // identity for == and raises for <.
    if ((op != Py_EQ && op != Py_NE) || Py_TYPE(self) != Py_TYPE(other)) Py_RETURN_NOTIMPLEMENTED;
    return guarded(
        [&] {
            // Both sides are checked first, so an uninitialised operand is a TypeError before any
            // of its null slots is packed into a tuple.
            event_at(self);
            event_at(other);
            kit::EventObject* a = fields(self);
            kit::EventObject* b = fields(other);
            nb::tuple left = nb::make_tuple(nb::handle(a->turn), nb::handle(a->agent),
                                            nb::handle(a->type), nb::handle(a->data));
            nb::tuple right = nb::make_tuple(nb::handle(b->turn), nb::handle(b->agent),
                                             nb::handle(b->type), nb::handle(b->data));
            // Equality of the two 4-tuples is matched against the operator. For example, equal
            // tuples with op Py_NE give `true == false`, so the result is False.
            return nb::bool_(left.equal(right) == (op == Py_EQ)).release().ptr();
        },
        static_cast<PyObject*>(nullptr));
}

// Uses the runtime type's __qualname__, so a subclass shows its own name, and the data is shown
// without a copy.
PyObject* event_repr(PyObject* self) {
    return guarded(
        [&] {
            const kit::Event& event = event_at(self);
            nb::handle type(reinterpret_cast<PyObject*>(Py_TYPE(self)));
            return nb::str("{}(turn={!r}, agent={!r}, type={!r}, data={!r})")
                .format(type.attr("__qualname__"), event.turn(), event.agent(), event.type(),
                        shown_data(event))
                .release()
                .ptr();
        },
        static_cast<PyObject*>(nullptr));
}

// Every field is read from the native event; only `data` is copied (see plain_data), so the dict
// can be changed freely.
PyObject* event_to_dict(PyObject* self, PyObject*) {
    return guarded(
        [&] {
            const kit::Event& event = event_at(self);
            nb::dict out;
            out["turn"] = event.turn();
            out["agent"] = event.agent();
            out["type"] = event.type();
            out["data"] = plain_data(event);
            return out.release().ptr();
        },
        static_cast<PyObject*>(nullptr));
}

// Pickles as (type, (turn, agent, type, data)). Unpickling calls the type again and runs __init__
// with these fields, so a subclass survives the round trip and the data goes in as a plain dict.
PyObject* event_reduce(PyObject* self, PyObject*) {
    return guarded(
        [&] {
            const kit::Event& event = event_at(self);
            nb::handle type(reinterpret_cast<PyObject*>(Py_TYPE(self)));
            nb::tuple fields =
                nb::make_tuple(event.turn(), event.agent(), event.type(), plain_data(event));
            return nb::make_tuple(type, fields).release().ptr();
        },
        static_cast<PyObject*>(nullptr));
}

// ---------------------------------------------------------------------------------------------
// EventData: what event.data is for a mapping. The reads of a mappingproxy, with its get() as
// fast as a dict's; a copy (copy, pickle) is a plain dict.

PyObject* mapping_of(PyObject* self) {
    // The mapping the view wraps. Views are made only around a mapping, so it is never null for a
    // live view.
    return reinterpret_cast<kit::DataViewObject*>(self)->mapping;
}

Py_ssize_t view_length(PyObject* self) {
    return PyObject_Size(mapping_of(self));
}

PyObject* view_item(PyObject* self, PyObject* key) {
    PyObject* mapping = mapping_of(self);
    // An exact dict is indexed through dict's own subscript slot, skipping generic dispatch. A
    // missing key still raises KeyError.
    if (PyDict_CheckExact(mapping)) return PyDict_Type.tp_as_mapping->mp_subscript(mapping, key);
    return PyObject_GetItem(mapping, key);
}

int view_contains(PyObject* self, PyObject* key) {
    PyObject* mapping = mapping_of(self);
    if (PyDict_CheckExact(mapping)) return PyDict_Contains(mapping, key);
    // PySequence_Contains uses the mapping's `in` support, or iteration when it has none.
    return PySequence_Contains(mapping, key);
}

PyObject* view_iter(PyObject* self) {
    return PyObject_GetIter(mapping_of(self));
}

// Uses METH_FASTCALL, so arguments arrive as an array and the 1-or-2 count is checked here. For
// example, get() or get(a, b, c) is a TypeError, while get("x") on data without "x" returns None.
PyObject* view_get(PyObject* self, PyObject* const* args, Py_ssize_t count) {
    if (count < 1 || count > 2) {
        PyErr_Format(PyExc_TypeError, "get expected %s, got %zd",
                     count < 1 ? "at least 1 argument" : "at most 2 arguments", count);
        return nullptr;
    }
    PyObject* mapping = mapping_of(self);
    PyObject* fallback = count == 2 ? args[1] : Py_None;
    if (!PyDict_CheckExact(mapping)) {
        // Any mapping other than an exact dict answers through its own get method.
        return PyObject_CallMethod(mapping, "get", "OO", args[0], fallback);
    }
    PyObject* found = PyDict_GetItemWithError(mapping, args[0]);
    // A null result means either "missing" or "lookup raised", for example an unhashable key. Only
    // the first case falls back to the default.
    if (found == nullptr && PyErr_Occurred()) return nullptr;
    found = found != nullptr ? found : fallback;
    // PyDict_GetItemWithError and the fallback are both borrowed references, so one reference is
    // added for the caller.
    Py_INCREF(found);
    return found;
}

// Calls the named method on the wrapped mapping and returns its result, for example a dict's live
// keys view. A mapping without the method raises AttributeError.
PyObject* view_method(PyObject* self, const char* name) {
    return PyObject_CallMethod(mapping_of(self), name, nullptr);
}

PyObject* view_keys(PyObject* self, PyObject*) {
    return view_method(self, "keys");
}

PyObject* view_values(PyObject* self, PyObject*) {
    return view_method(self, "values");
}

PyObject* view_items(PyObject* self, PyObject*) {
    return view_method(self, "items");
}

PyObject* view_copy(PyObject* self, PyObject*) {
    return view_method(self, "copy");
}

PyObject* view_reversed(PyObject* self, PyObject*) {
    return view_method(self, "__reversed__");
}

// A copy of the data, by copy, deepcopy or pickle, is a plain dict.
PyObject* view_reduce(PyObject* self, PyObject*) {
    PyObject* copy = PyDict_New();
    if (copy == nullptr) return nullptr;
    // With override 1, a key appearing again overwrites. A failed merge frees the partial dict
    // before returning.
    if (PyDict_Merge(copy, mapping_of(self), 1) < 0) {
        Py_DECREF(copy);
        return nullptr;
    }
    // "N" hands over the reference to `copy` without adding one, so it is not leaked.
    return Py_BuildValue("(O(N))", reinterpret_cast<PyObject*>(&PyDict_Type), copy);
}

// Either operand may be the view; each is unwrapped to its mapping, and the result is that of `|`
// on the mappings. For example, a view of {"a": 1} | {"b": 2} gives the new dict {"a": 1, "b": 2},
// never a view.
PyObject* view_or(PyObject* left, PyObject* right) {
    PyTypeObject* type = kit::data_view_type();
    if (PyObject_TypeCheck(left, type)) left = mapping_of(left);
    if (PyObject_TypeCheck(right, type)) right = mapping_of(right);
    return PyNumber_Or(left, right);
}

PyObject* view_compare(PyObject* self, PyObject* other, int op) {
    // Comparison delegates to the wrapped mapping, so a view equals a dict with the same contents.
    return PyObject_RichCompare(mapping_of(self), other, op);
}

PyObject* view_repr(PyObject* self) {
    return PyObject_Repr(mapping_of(self));
}

int view_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(mapping_of(self));
    Py_VISIT(Py_TYPE(self));
    return 0;
}

void view_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Py_CLEAR(reinterpret_cast<kit::DataViewObject*>(self)->mapping);
    type->tp_free(self);
    Py_DECREF(type);
}

const char* const kDataDoc =
    "The data of a TraceEvent: a read-only view of the mapping the event keeps. A copy of it "
    "(copy(), copy.deepcopy, pickle) is a plain dict.";

void define_event_data(nb::module_& module) {
    // `get` is a fastcall function, so its pointer is cast through a plain function pointer type
    // to fit the PyCFunction field. METH_FASTCALL tells Python the real calling form.
    static PyMethodDef methods[] = {
        {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&view_get)),
         METH_FASTCALL, "D.get(key, default=None): the value of key, else default."},
        {"keys", &view_keys, METH_NOARGS, nullptr},
        {"values", &view_values, METH_NOARGS, nullptr},
        {"items", &view_items, METH_NOARGS, nullptr},
        {"copy", &view_copy, METH_NOARGS, "A plain copy of the data."},
        {"__reversed__", &view_reversed, METH_NOARGS, nullptr},
        {"__reduce__", &view_reduce, METH_NOARGS, nullptr},
        {nullptr, nullptr, 0, nullptr},
    };
    // tp_hash is set to PyObject_HashNotImplemented, so a view is unhashable, as a dict is.
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(kDataDoc)},
        {Py_mp_length, reinterpret_cast<void*>(&view_length)},
        {Py_mp_subscript, reinterpret_cast<void*>(&view_item)},
        {Py_sq_contains, reinterpret_cast<void*>(&view_contains)},
        {Py_tp_iter, reinterpret_cast<void*>(&view_iter)},
        {Py_nb_or, reinterpret_cast<void*>(&view_or)},
        {Py_tp_richcompare, reinterpret_cast<void*>(&view_compare)},
        {Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)},
        {Py_tp_repr, reinterpret_cast<void*>(&view_repr)},
        {Py_tp_traverse, reinterpret_cast<void*>(&view_traverse)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&view_dealloc)},
        {Py_tp_methods, methods},
        {0, nullptr},
    };
    // Made only around a mapping (kit::data_view): Python cannot make one holding nothing.
    static PyType_Spec spec = {
        "korvale.trace.EventData", sizeof(kit::DataViewObject), 0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    auto type = nb::steal<nb::object>(PyType_FromSpec(&spec));
    if (!type) throw nb::python_error();
    // Registered as a virtual subclass of collections.abc.Mapping, so isinstance(event.data,
    // Mapping) holds even though the type does not inherit from it.
    nb::module_::import_("collections.abc").attr("Mapping").attr("register")(type);
    kit::register_data_view_type(reinterpret_cast<PyTypeObject*>(type.ptr()));
    module.attr("EventData") = type;
    type.inc_ref();  // the kit holds it for the life of the process
}

void define_event(nb::module_& module) {
    static const std::string doc = std::string(kEventSignature) + kEventDoc;
    // The fields are T_OBJECT_EX and READONLY: reading a slot that was never set raises
    // AttributeError instead of returning None, and any assignment fails. The __weaklistoffset__
    // entry is how PyType_FromSpec learns where the weak-reference list lives.
    static PyMemberDef members[] = {
        {"turn", T_OBJECT_EX, offsetof(kit::EventObject, turn), READONLY, nullptr},
        {"agent", T_OBJECT_EX, offsetof(kit::EventObject, agent), READONLY, nullptr},
        {"type", T_OBJECT_EX, offsetof(kit::EventObject, type), READONLY, nullptr},
        {"data", T_OBJECT_EX, offsetof(kit::EventObject, data), READONLY, nullptr},
        {"__weaklistoffset__", T_PYSSIZET, offsetof(kit::EventObject, weakrefs), READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr},
    };
    static PyMethodDef methods[] = {
        {"to_dict", &event_to_dict, METH_NOARGS, "The event as a plain dict, its data a copy."},
        {"__reduce__", &event_reduce, METH_NOARGS, nullptr},
        {nullptr, nullptr, 0, nullptr},
    };
    // PyType_GenericNew gives a zeroed instance. Since every slot starts null, event_init,
    // event_at and dealloc can rely on null meaning "not initialised".
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(doc.c_str())},
        {Py_tp_new, reinterpret_cast<void*>(&PyType_GenericNew)},
        {Py_tp_init, reinterpret_cast<void*>(&event_init)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&event_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(&event_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(&event_clear)},
        {Py_tp_richcompare, reinterpret_cast<void*>(&event_compare)},
        {Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)},
        {Py_tp_repr, reinterpret_cast<void*>(&event_repr)},
        {Py_tp_members, members},
        {Py_tp_methods, methods},
        {0, nullptr},
    };
    // Py_TPFLAGS_BASETYPE allows Python subclasses, which `add` handles by reading them as
    // ReadBy::Python.
    static PyType_Spec spec = {"korvale.trace.TraceEvent", sizeof(kit::EventObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
                               slots};
    auto type = nb::steal<nb::object>(PyType_FromSpec(&spec));
    if (!type) throw nb::python_error();
    kit::register_event_type(reinterpret_cast<PyTypeObject*>(type.ptr()));
    module.attr("TraceEvent") = type;
    type.inc_ref();  // the kit holds it for the life of the process
}

// Builds a new store of the events whose turn is <= `turn`. When `turn` is an exact int that fits
// in 64 bits, natively read events with a numeric turn are compared as integers without calling
// Python. Every other case uses Python's <=. For example, snapshot(3) keeps an event with turn 2,
// drops one with turn 5, and with turn=2.5 compares each turn against the float.
kit::TraceStore snapshot(nb::handle self, nb::object turn) {
    std::optional<std::int64_t> limit;
    if (PyLong_CheckExact(turn.ptr())) {
        int overflow = 0;
        const long long number = PyLong_AsLongLongAndOverflow(turn.ptr(), &overflow);
        // An int too large for 64 bits leaves `limit` empty, so every comparison goes through
        // Python, which handles any size.
        if (overflow == 0) limit = number;
    }
    // Interned once per process, so the attribute lookup below does not build a new string for
    // each event.
    static PyObject* const turn_name = PyUnicode_InternFromString("turn");
    return kit::store_of(self).filtered([&](const kit::Slot& slot) {
        nb::object own;
        if (slot.read_by == kit::ReadBy::Python) {
            // A subclass event is asked for its `turn` attribute, so a property that shows the
            // turn differently decides its place.
            own = nb::steal<nb::object>(PyObject_GetAttr(slot.get().ptr(), turn_name));
            if (!own) throw nb::python_error();
        } else {
            const std::optional<std::int64_t>& number = slot.event->turn_number();
            if (number && limit) return *number <= *limit;
            own = slot.event->turn();
        }
        const int compared = PyObject_RichCompareBool(own.ptr(), turn.ptr(), Py_LE);
        // A comparison that raises, for example a str turn against an int limit, propagates as
        // that Python error and no trace is returned.
        if (compared < 0) throw nb::python_error();
        return compared == 1;
    });
}

// A store of `events`, built before the instance's storage is, so a bad event leaves nothing
// half made.
void init_store(kit::TraceStore* storage, nb::handle events) {
    kit::TraceStore store;
    for (nb::handle event : events) add(store, event);
    // `storage` is the raw memory nanobind gives __init__, so the finished store is moved in by
    // placement new only after every event has been accepted.
    new (storage) kit::TraceStore(std::move(store));
}

int trace_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    // Before __init__ has built the store, the instance is not ready and its memory holds no
    // TraceStore. Only the type is visited.
    if (!nb::inst_ready(self)) return 0;
    return nb::inst_ptr<kit::TraceStore>(self)->traverse(visit, arg);
}

int trace_clear(PyObject* self) {
    if (nb::inst_ready(self)) nb::inst_ptr<kit::TraceStore>(self)->clear();
    return 0;
}

void define_trace(nb::module_& module) {
    static PyType_Slot slots[] = {
        {Py_tp_traverse, reinterpret_cast<void*>(&trace_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(&trace_clear)},
        {0, nullptr},
    };
    // The extra slots give the collector traverse and clear for the Python objects the native
    // store keeps alive.
    nb::class_<kit::TraceStore> trace(module, "Trace", kTraceDoc, nb::is_weak_referenceable(),
                                      nb::type_slots(slots));
    trace
        .def(
            "__init__",
            [](kit::TraceStore* storage, nb::handle events) { init_store(storage, events); },
            nb::arg("events").none() = nb::tuple())
        .def_prop_ro(
            "events", [](nb::handle self) { return kit::store_of(self).events(); },
            "Every event in recording order (a new list).")
        .def("__len__", [](nb::handle self) { return kit::store_of(self).size(); })
        .def("__repr__",
             [](nb::handle self) {
                 const kit::TraceStore& store = kit::store_of(self);
                 return kit::to_str("Trace(" + std::to_string(store.size()) + " events, " +
                                    std::to_string(store.message_count()) + " messages)");
             })
        .def("__getstate__", [](nb::handle self) { return kit::store_of(self).events(); })
        .def("__setstate__",
             [](kit::TraceStore* storage, nb::list events) { init_store(storage, events); });
    // Bound methods take `self` as a plain handle with None allowed, so the store is looked up by
    // kit::store_of rather than converted by nanobind.
    kit::define_documented_method(trace, "add", "(self, event)", "Add one event at the end.",
                                  &add_to, nb::arg("self").none(), nb::arg("event").none());
    kit::define_documented_method(
        trace, "get_messages", "(self, /)", "The message events in recording order (a new list).",
        [](nb::handle self) { return kit::store_of(self).messages(); }, nb::arg("self").none());
    kit::define_documented_method(trace, "snapshot", "(self, turn)",
                                  "A new trace of the events whose turn is at most `turn`.",
                                  &snapshot, nb::arg("self").none(), nb::arg("turn").none());
    kit::define_documented_method(
        trace, "to_jsonl", "(self, path)", kToJsonlDoc,
        [](nb::handle self, nb::object path) { kit::jsonl::write(kit::store_of(self), path); },
        nb::arg("self").none(), nb::arg("path").none());
    // Built as a plain function taking `cls` and then wrapped in classmethod, so Trace.from_jsonl
    // and a subclass's from_jsonl each return an instance of the class they are called on.
    nb::object reader = kit::ClassBuilder::documented(
        module, "from_jsonl", "(cls, path)", kFromJsonlDoc,
        [](nb::object cls, nb::object path) {
            // cls() runs __init__ with no events, so the reader fills an empty store.
            nb::object read = cls();
            kit::jsonl::read(path, kit::store_of(read));
            return read;
        },
        nb::arg("cls").none(), nb::arg("path").none());
    trace.attr("from_jsonl") = nb::module_::import_("builtins").attr("classmethod")(reader);
}

// What the substring engine finds of `terms` in `text` by one filter path: the flags TermSet
// marks, the first term TermSet finds (None for none) and whether contains() finds each term.
nb::object search_terms(nb::handle text, nb::handle terms, bool folded, bool portable) {
    kit::require_text(text, "text");
    if (!PyList_CheckExact(terms.ptr())) {
        throw kit::type_error("terms must be a list, got " + kit::type_name(terms));
    }
    std::vector<std::string> needles;
    // The list is copied to a tuple before the walk, so each term is checked and encoded from a
    // fixed sequence.
    for (nb::handle term : nb::tuple(terms)) {
        kit::require_text(term, "each term");
        needles.push_back(kit::utf8(term));
    }
    const std::string haystack = kit::utf8(text);
    const kit::Case how = folded ? kit::Case::Folded : kit::Case::Exact;
    const kit::SearchPath path = portable ? kit::SearchPath::Portable : kit::SearchPath::Vector;
    const kit::TermSet set(needles, path);
    // One zeroed flag per term; mark() sets the flags of the terms it finds, and an untouched flag
    // reads as False below.
    kit::TermSet::Found found(set.size(), 0);
    set.mark(haystack, how, found);
    const std::size_t first = set.first_in(haystack, how);
    nb::list marked, each;
    for (std::size_t k = 0; k < set.size(); ++k) {
        marked.append(nb::bool_(found[k] != 0));
        each.append(nb::bool_(kit::contains(haystack, needles[k], how, path)));
    }
    nb::object first_found =
        first == kit::TermSet::npos ? nb::object(nb::none()) : nb::object(nb::int_(first));
    return nb::make_tuple(marked, first_found, each);
}

// A threaded walk whose block takes the GIL, against the rule of kit/bind/python_thread.hpp: a
// debug build aborts; a release build, which does not check, returns.
void walk_touching_python() {
    kit::first_stop(0, 2, [](std::size_t) {
        // Taking the GIL inside a walk block is the step the rule forbids; the block returns false
        // on its only visit.
        const kit::TakeGil gil;
        return false;
    });
}

}  // namespace

KORVALE_MODULE(trace, module) {
    module.doc() = kModuleDoc;
    // These match the event type strings described in the module doc, "message" and
    // "state_change".
    module.attr("MESSAGE") = "message";
    module.attr("STATE_CHANGE") = "state_change";
    define_event_data(module);
    define_event(module);
    define_trace(module);
    kit::define_documented(
        module, "_lower", "(text)", "str.lower() as the native store computes it (for tests).",
        [](nb::handle text) {
            kit::require_text(text, "text");
            return kit::to_str(kit::lower_text(kit::utf8(text)));
        },
        nb::arg("text").none());
    kit::define_documented(
        module, "_strip", "(text)", "str.strip() as the native store computes it (for tests).",
        [](nb::handle text) {
            kit::require_text(text, "text");
            return kit::to_str(kit::strip_text(kit::utf8(text)));
        },
        nb::arg("text").none());
    kit::define_documented(module, "_search_terms", "(text, terms, folded, portable)",
                           "What the substring engine finds of terms in text by one filter path "
                           "(for tests).",
                           &search_terms, nb::arg("text").none(), nb::arg("terms").none(),
                           nb::arg("folded"), nb::arg("portable"));
    kit::define_documented(
        module, "_skipped_messages", "()",
        "How many messages the checkers' filters passed over in this process (for tests; none "
        "with KORVALE_NO_FAST_SKIP=1).",
        [] { return kit::skipped_messages(); });
    kit::define_documented(module, "_walk_touching_python", "()",
                           "A threaded walk that breaks the rule for its blocks (for tests).",
                           &walk_touching_python);
#ifdef NDEBUG
    module.attr("_WALK_BLOCKS_CHECKED") = false;
#else
    module.attr("_WALK_BLOCKS_CHECKED") = true;
#endif
}
