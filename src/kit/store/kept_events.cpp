/*
 * Implements the keeper, a Python object the garbage collector tracks: it owns a heap-held
 * shared_ptr to a KeptEvents and, optionally, one shown object, and it reports the Python objects
 * of the KeptEvents' events to the collector. Events join a KeptEvents by adopt, which keeps them
 * alive, or by note_objects, which records only a pointer, so the event must outlive it. The
 * keeper's tp_traverse and tp_clear slots pass through to KeptEvents::traverse and clear. Both of
 * those ask answers_for about each event, so a subclass can leave an event's objects to another
 * holder.
 */
#include "kit/store/kept_events.hpp"

#include "kit/bind/keep.hpp"
#include "kit/store/event.hpp"

namespace kit {

void KeptEvents::adopt(std::shared_ptr<Event> event) {
    adopted_.push_back(std::move(event));
}

// The first nonzero result of an event's traverse is returned at once, as tp_traverse requires,
// with adopted events visited first; an event that answers_for refuses is skipped, so its objects
// are reported only by whoever answers for them.
int KeptEvents::traverse(visitproc visit, void* arg) const {
    for (const std::shared_ptr<Event>& event : adopted_) {
        if (!answers_for(*event)) continue;
        if (const int failed = event->traverse(visit, arg)) return failed;
    }
    for (const Event* event : noted_) {
        if (!answers_for(*event)) continue;
        if (const int failed = event->traverse(visit, arg)) return failed;
    }
    return 0;
}

bool KeptEvents::answers_for(const Event&) const {
    return true;
}

void KeptEvents::clear() {
    // Taken out first: dropping an object may run code, which must find this consistent.
    const std::vector<const Event*> noted = std::move(noted_);
    // A moved-from vector is valid but not guaranteed empty, so clear() ensures noted_ starts
    // empty again.
    noted_.clear();
    // Unreachable, it was held by nothing reachable, nor were the holders of the events it
    // answers for; an event answered for otherwise may be held still.
    for (const Event* event : noted) {
        if (answers_for(*event)) event->clear_objects();
    }
    for (const std::shared_ptr<Event>& event : adopted_) {
        if (answers_for(*event)) event->clear_objects();
    }
}

namespace {

struct KeeperObject {
    // Both fields start null because tp_alloc zero-fills the object; kept points to a
    // heap-allocated shared_ptr that this object owns.
    PyObject_HEAD std::shared_ptr<KeptEvents>* kept;
    PyObject* shown;
};

KeeperObject* keeper_of(PyObject* self) {
    return reinterpret_cast<KeeperObject*>(self);
}

// What a keeper owns; null until it is made.
KeptEvents* kept_by(PyObject* self) {
    const std::shared_ptr<KeptEvents>* kept = keeper_of(self)->kept;
    return kept != nullptr ? kept->get() : nullptr;
}

int keeper_traverse(PyObject* self, visitproc visit, void* arg) {
    // Instances of a heap type hold a reference to their type, so the type is visited too.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(keeper_of(self)->shown);
    const KeptEvents* kept = kept_by(self);
    return kept != nullptr ? kept->traverse(visit, arg) : 0;
}

int keeper_clear(PyObject* self) {
    Py_CLEAR(keeper_of(self)->shown);
    if (KeptEvents* kept = kept_by(self)) kept->clear();
    return 0;
}

void keeper_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Py_CLEAR(keeper_of(self)->shown);
    // Released last: the events it frees may run code, which must find the keeper consistent.
    std::unique_ptr<std::shared_ptr<KeptEvents>> kept(keeper_of(self)->kept);
    // Nulled before the reset, so kept_by returns null to any code that reaches this keeper while
    // the events are being freed.
    keeper_of(self)->kept = nullptr;
    kept.reset();
    type->tp_free(self);
    // Dropped only after the memory is freed, because the instance's reference is what kept the
    // type alive.
    Py_DECREF(type);
}

PyTypeObject* keeper_type() {
    static PyTypeObject* const type = [] {
        static PyType_Slot slots[] = {
            {Py_tp_dealloc, reinterpret_cast<void*>(keeper_dealloc)},
            {Py_tp_traverse, reinterpret_cast<void*>(keeper_traverse)},
            {Py_tp_clear, reinterpret_cast<void*>(keeper_clear)},
            {0, nullptr},
        };
        static PyType_Spec spec = {
            "korvale.trace._EventKeeper", sizeof(KeeperObject), 0,
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
        return keep_type(spec);
    }();
    return type;
}

}  // namespace

nb::object make_keeper(std::shared_ptr<KeptEvents> kept, nb::object shown) {
    // Allocated before tp_alloc, so if allocation fails and this throws, the unique_ptr frees it.
    auto held = std::make_unique<std::shared_ptr<KeptEvents>>(std::move(kept));
    PyTypeObject* type = keeper_type();
    PyObject* made = type->tp_alloc(type, 0);
    if (made == nullptr) throw nb::python_error();
    keeper_of(made)->kept = held.release();
    // Takes over the caller's reference; a null shown stays null.
    keeper_of(made)->shown = shown.release().ptr();
    return nb::steal<nb::object>(made);
}

bool is_keeper(nb::handle object) {
    // An exact type match, so only objects made by make_keeper qualify.
    return object.ptr() != nullptr && Py_TYPE(object.ptr()) == keeper_type();
}

nb::handle shown_by_keeper(nb::handle keeper) {
    // There is no type check here: the caller must pass an object that is_keeper accepts.
    return keeper_of(keeper.ptr())->shown;
}

}  // namespace kit
