// The native store behind korvale.trace.Trace: events in recording order, the message events
// indexed apart (every checker asks for them), and for each event the object Python sees.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "kit/event.hpp"

namespace kit {
namespace py = pybind11;

struct Slot {
    std::shared_ptr<Event> event;
    // The event as handed out; for an event read from a file, made when first asked for and
    // then kept, so the same object is handed out every time.
    mutable py::object object;

    py::object get() const;
};

// What a trace holds at one moment. Views share it; the store copies it before changing it
// while a view holds it, so a check never sees the trace change under it.
struct Recording {
    std::vector<Slot> events;
    std::vector<std::uint32_t> messages;  // positions in `events`
    std::size_t unkept_messages = 0;      // message events read through Python at every check
    bool read_through_python = false;     // may hold fields whose reading raised (kit::Value)
};

class TraceStore {
  public:
    TraceStore() : recording_(std::make_shared<Recording>()) {}

    // `object` may be empty for an event read from a file.
    void add(std::shared_ptr<Event> event, py::object object);

    std::size_t size() const { return recording_->events.size(); }
    std::size_t message_count() const { return recording_->messages.size(); }
    std::shared_ptr<const Recording> recording() const { return recording_; }

    // New lists of the event objects.
    py::list events() const;
    py::list messages() const;

  private:
    Recording& writable();
    std::shared_ptr<Recording> recording_;
};

// The store of `trace` when it is a korvale Trace whose get_messages() is the store's own (a
// subclass that overrides it is read through Python like any other trace); else null.
const TraceStore* native_store(py::handle trace);

}  // namespace kit
