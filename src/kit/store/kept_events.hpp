// Who answers to the garbage collector for the Python objects of events that several holders
// share natively. An event made by TraceEvent(...) answers through its own object, which every
// trace holding the event holds. The events of a file are held by every trace, snapshot and
// event object made of them, and a record read from a TraceEvent subclass's object by every
// trace sharing it: their Python objects are owned by a keeper, one Python object that each of
// those holders holds and the collector sees, so that each object is reported once, through the
// keeper, and dropped only when every holder is unreachable.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <vector>

#include "kit/export.hpp"

namespace kit KIT_EXPORT {
namespace nb = nanobind;

class Event;

// The events whose Python objects one keeper owns.
class KeptEvents {
  public:
    KeptEvents() = default;
    KeptEvents(const KeptEvents&) = delete;
    KeptEvents& operator=(const KeptEvents&) = delete;
    virtual ~KeptEvents() = default;

    // Holds `event` for as long as this lives, and owns its Python objects.
    void adopt(std::shared_ptr<Event> event);
    // Owns the Python objects `event` now holds: an event this keeps alive (one of a file), noted
    // once when it first makes any.
    void note_objects(const Event& event) const { noted_.push_back(&event); }

    // tp_traverse and tp_clear of the keeper.
    int traverse(visitproc visit, void* arg) const;
    void clear();

  protected:
    // Whether the keeper answers for `event`'s objects now (one of its file's events is answered
    // for by its only holder, kit/event.hpp).
    virtual bool answers_for(const Event& event) const;

  private:
    std::vector<std::shared_ptr<Event>> adopted_;
    mutable std::vector<const Event*> noted_;
};

// A new keeper of `kept`. `shown`, when given, is the object a trace hands out for the event the
// keeper stands for (the TraceEvent subclass's object a record was read from); the keeper holds it.
nb::object make_keeper(std::shared_ptr<KeptEvents> kept, nb::object shown = nb::object());
bool is_keeper(nb::handle object);
// The object a keeper was made with; null for a keeper of a file.
nb::handle shown_by_keeper(nb::handle keeper);

}  // namespace kit KIT_EXPORT
