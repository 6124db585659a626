// The native store behind korvale.trace.Trace: events in recording order, and the message events
// again as compact rows (every checker walks them): what a walk compares and searches, the
// content in its chunk and the names interned, so that a walk reads a few blocks of memory in
// order rather than one object per event.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kit/export.hpp"
#include "kit/store/event.hpp"

namespace kit KIT_EXPORT {
namespace nb = nanobind;

// What an event is, as its type tells when it is exactly a str.
enum class EventKind : std::uint8_t {
    Message,
    StateChange,
    OtherText,  // any other str
    NotText     // not exactly a str: compared through Python
};

// How checks read an event.
enum class ReadBy : std::uint8_t {
    Store,  // from the event as recorded
    Python  // through its object's attributes, every time (a TraceEvent subclass's object)
};

struct Slot {
    // A slot is one of its event's holders (Event::count_holders), unless it holds the event's
    // object, which holds the event for it.
    Slot(std::shared_ptr<Event> event, nb::object object, const Value* agent, EventKind kind,
         ReadBy read_by)
        : event(std::move(event)),
          object(std::move(object)),
          agent(agent),
          kind(kind),
          read_by(read_by),
          holds_event(this->event->counts_holders() && !this->event->is_object(this->object)) {
        if (holds_event) this->event->add_holder();
    }
    Slot(const Slot& other)
        : event(other.event),
          object(other.object),
          agent(other.agent),
          kind(other.kind),
          read_by(other.read_by),
          holds_event(other.holds_event) {
        if (holds_event) event->add_holder();
    }
    Slot(Slot&& other) noexcept
        : event(std::move(other.event)),
          object(std::move(other.object)),
          agent(other.agent),
          kind(other.kind),
          read_by(other.read_by),
          holds_event(std::exchange(other.holds_event, false)) {}
    Slot& operator=(const Slot&) = delete;
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
        if (holds_event) event->drop_holder();
    }

    std::shared_ptr<Event> event;
    // The event as handed out; for an event read from a file, made when first asked for and
    // then kept, so the same object is handed out every time.
    mutable nb::object object;
    // For walks over every event: its kind, and its agent, as the trace's names hold it (see
    // NameTable) unless the kind is Message, whose agent is the event's own.
    const Value* agent = nullptr;
    EventKind kind = EventKind::NotText;
    ReadBy read_by = ReadBy::Store;
    // Whether the slot counts among its event's holders (see above).
    mutable bool holds_event = false;

    nb::object get() const;
};

// Names (senders, receivers, agents) held once each, so that comparing them reads a few texts
// that stay in cache. Names never move, and a table is never changed once shared: walks read it
// without the GIL (Recording::intern copies it before adding a name).
class NameTable {
  public:
    // The table's copy of `name`, if it holds one; every plain-text name of a row is held here
    // (the empty one as Value::empty_text()), so two of them are equal when their addresses are.
    const Value* find(std::string_view name) const;
    // Adds a name it does not hold yet, for a table nothing else shares.
    const Value& add(std::string_view name);

  private:
    // Copies of a table share the names themselves, so a name has one address in all of them.
    std::unordered_map<std::string_view, std::shared_ptr<const Value>> names_;
};

// One message event as walks read it.
struct MessageRow {
    const Event* event;
    const char* content;  // the stored content when it is text, else null
    std::size_t content_size;
    const Value* sender;           // as SenderRule::Strict reads it
    const Value* sender_or_agent;  // as SenderRule::FallbackToAgent reads it
    const Value* receiver;         // "" when absent
    // Copies of what every walk reads of the event, so that a walk reads no event at all.
    std::int64_t turn_number;  // Event::turn_number, when has_turn_number
    std::uint32_t position;    // in Recording::events
    bool has_turn_number;
    Value::Kind content_kind;  // Event::content().kind()
    bool content_ascii;        // the stored content is ASCII, or the content is absent

    std::string_view content_text() const { return std::string_view(content, content_size); }
    const StoredText& stored_content() const { return StoredText::holding(content); }
};

// What a trace holds at one moment. Views share it; the store copies it before changing it
// while a view holds it, so a check never sees the trace change under it.
struct Recording {
    std::vector<Slot> events;
    std::vector<MessageRow> messages;
    // Shared by the copies of a recording and by the snapshots of a trace.
    std::shared_ptr<NameTable> names = std::make_shared<NameTable>();
    std::size_t unkept_messages = 0;  // message events read through Python at every check
    std::size_t read_by_python = 0;   // events of ReadBy::Python
    // Message events whose sender (by either rule) or receiver is not exactly a str.
    std::size_t python_names = 0;

    // The event objects as lists, made when first asked for and kept in step by add(); a copy
    // of a recording starts without them.
    nb::object event_list;
    nb::object message_list;

    // `object` may be empty for an event read from a file.
    void add(std::shared_ptr<Event> event, nb::object object, ReadBy read_by = ReadBy::Store);

  private:
    // The table's copy of a name that is exactly a str; any other value is `value` itself.
    const Value& intern(const Value& value);
};

class TraceStore {
  public:
    TraceStore() : recording_(std::make_shared<Recording>()) {}

    void add(std::shared_ptr<Event> event, nb::object object, ReadBy read_by = ReadBy::Store);

    std::size_t size() const { return recording_->events.size(); }
    std::size_t message_count() const { return recording_->messages.size(); }
    std::shared_ptr<const Recording> recording() const { return recording_; }

    // A new store of the events for which `keep(slot)` holds, sharing this store's names.
    // `keep` may run Python code that adds to this store: the walk reads the events as they were.
    template <typename Keep>
    TraceStore filtered(Keep keep) const {
        const std::shared_ptr<const Recording> walked = recording_;
        TraceStore out;
        out.recording_->names = walked->names;
        for (const Slot& slot : walked->events) {
            if (keep(slot)) out.add(slot.event, slot.object, slot.read_by);
        }
        return out;
    }

    // New lists of the event objects.
    nb::list events() const;
    nb::list messages() const;

    // tp_traverse and tp_clear of the trace: every Python object its recording holds (the
    // slots' objects and their references to their events' objects, the kept lists), while
    // nothing else (a check) holds the recording too.
    int traverse(visitproc visit, void* arg) const;
    void clear();

  private:
    Recording& writable();
    std::shared_ptr<Recording> recording_;
};

// What a check reads of a trace.
enum class TraceMember {
    Messages,  // trace.get_messages()
    Events     // trace.events
};

// The store of `trace` when what a check reads of it (`member`) is the store's own: a korvale
// Trace, or a subclass's object whose class does not override the member and whose lookups are
// not its own (a __getattribute__ or __getattr__), nor, for get_messages, shadowed by an
// attribute of the object itself. Else null: such a trace is read through Python like any other,
// so that a check reads what the trace's own member returns.
const TraceStore* native_store(nb::handle trace, TraceMember member);
// The store of a korvale Trace object (or a subclass's); TypeError for any other object and for
// one whose __init__ did not run.
TraceStore& store_of(nb::handle trace);

}  // namespace kit KIT_EXPORT
