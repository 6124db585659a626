// How a checker reads a trace: the message events (Messages) or every event (Events), held
// natively. A korvale Trace is read from its own store, without a Python call; any other object
// with get_messages() (and `events`) is converted once into the same form, so each checker is one
// algorithm over native data. Text fields are UTF-8 (kit::Value); a walk that touches only them
// may release the GIL, and where Python is needed after all (an error to raise, a value that is
// not text to compare) the view takes the GIL back itself.
//
// Reading an event through Python may raise (a property, a mapping's get()). Such an error is
// raised where the check uses that field, as a loop reading the field there would have raised
// it: the field holds a stand-in object that raises the error again wherever Python uses it
// (compared, shown, tested for truth, looked into), and the views raise it where a check reads
// the field as content, turn or data.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kit/export.hpp"
#include "kit/store/event.hpp"
#include "kit/store/fast_skip.hpp"
#include "kit/store/trace_store.hpp"

namespace kit KIT_EXPORT {
namespace nb = nanobind;

// How far ahead a walk in message order asks for what it will read of a message (its content,
// its event): message i + kMessagesAhead while it reads message i.
constexpr std::size_t kMessagesAhead = 8;

// Asks the memory system for the bytes [data, data + size) ahead of reading them.
inline void prefetch_bytes(const char* data, std::size_t size) {
    for (std::size_t at = 0; at < size; at += 64) prefetch_line(data + at);
}

// Raises the error that reading `field` raised, when it holds a failed read (see above); needs
// nothing of the caller, the GIL taken here where needed.
void raise_if_failed(const Value& field);

// The events of one list, with their Python objects for evidence.
class EventList {
  public:
    std::size_t size() const { return count_; }
    const Event& operator[](std::size_t i) const {
        return of_messages_ ? *rows_[i].event : *recording_->events[i].event;
    }
    // The event object as the trace hands it out (the same object every time).
    nb::object object(std::size_t i) const { return slot(i).get(); }
    // The event's turn as Python sees it; raises what reading it raised.
    nb::object turn(std::size_t i) const;
    // " at turn {turn}" for an error text about event i; "" where reading its turn raised, so
    // that the error named is the one about the event, as a loop that never read the turn
    // would raise it.
    std::string at_turn(std::size_t i) const;
    // Event::turn_number, read from a message's row without reading its event.
    std::optional<std::int64_t> turn_number(std::size_t i) const {
        if (!of_messages_) return recording_->events[i].event->turn_number();
        const MessageRow& row = rows_[i];
        return row.has_turn_number ? std::optional<std::int64_t>(row.turn_number) : std::nullopt;
    }

    // A hint, for a walk in order: the event at i will be read soon (Event::prefetch).
    void prefetch_event(std::size_t i) const {
        if (i < count_) (*this)[i].prefetch();
    }
    // For a walk that reads the nested mappings of events: reads the first entry of each one
    // an event at `positions` holds as a dict, all in a row, and asks for its value. A prefetch
    // cannot name a dict's entries without its private layout; reads that follow one another
    // closely overlap their cache misses, where one read per event would stall the walk once
    // for each. Runs no Python code and keeps nothing; needs the GIL.
    void read_nested_ahead(std::span<const std::size_t> positions) const;

    // The trace's own copy of a name when an event carries it (a message as sender, receiver or
    // agent, any other event as agent) as exactly a str; null otherwise. See NameMatch.
    const Value* held_name(std::string_view name) const { return recording_->names->find(name); }

  protected:
    EventList() = default;

    const Slot& slot(std::size_t i) const {
        return recording_->events[of_messages_ ? rows_[i].position : i];
    }

    std::shared_ptr<const Recording> recording_;
    // Read from event objects through Python here, so its fields may hold failed reads.
    bool read_through_python_ = false;
    bool of_messages_ = false;  // the message rows, else every event
    const MessageRow* rows_ = nullptr;
    std::size_t count_ = 0;
};

// trace.get_messages(), read natively.
class Messages : public EventList {
  public:
    // The message events of `trace`. For another object, get_messages() must return a plain list;
    // it is read once, each event's data, sender, receiver, content, agent and turn, and an error
    // raised while reading one is kept and raised where the check uses that field.
    explicit Messages(nb::handle trace);
    // A plain list of message events (TypeError naming `what` for anything else).
    static Messages of_list(nb::handle events, std::string_view what);

    const Value& sender(std::size_t i, SenderRule rule) const {
        return rule == SenderRule::FallbackToAgent ? *rows_[i].sender_or_agent : *rows_[i].sender;
    }
    const Value& receiver(std::size_t i) const { return *rows_[i].receiver; }
    // Whether content(i) is ASCII, so that its str.lower() only maps A-Z ("" for an absent
    // content is). False for a content that is not text.
    bool content_ascii(std::size_t i) const { return rows_[i].content_ascii; }
    // What content(i) holds, without reading the event; and whether it reads it without raising
    // (text or absent).
    Value::Kind content_kind(std::size_t i) const { return rows_[i].content_kind; }
    bool content_readable(std::size_t i) const {
        const Value::Kind kind = rows_[i].content_kind;
        return kind == Value::Kind::Text || kind == Value::Kind::Absent;
    }

    // The content as text; "" when absent; TypeError naming the turn when it is not text.
    std::string_view content(std::size_t i) const {
        const MessageRow& row = rows_[i];
        return row.content != nullptr ? row.content_text() : content_value(i).text();
    }
    // The same lower-cased (str.lower), and its length in code points; both computed once per
    // content and shared by every check of the trace.
    std::string_view content_lower(std::size_t i) const {
        const MessageRow& row = rows_[i];
        return row.content != nullptr ? row.stored_content().lower() : content_value(i).text();
    }
    std::size_t content_length(std::size_t i) const {
        const MessageRow& row = rows_[i];
        return row.content != nullptr ? row.stored_content().length()
                                      : content_value(i).text().size();
    }

    // A hint, for a walk in message order: message i's content (and its derived forms) will be
    // read soon. No effect past the last message or for a content that is not text.
    void prefetch(std::size_t i) const {
        if (i >= count_ || rows_[i].content == nullptr) return;
        const char* stored = reinterpret_cast<const char*>(&rows_[i].stored_content());
        prefetch_bytes(stored, sizeof(StoredText) + rows_[i].content_size);
    }

    // Raise what reading a field of a message (`field`, one of this view's) or message i's
    // content raised, if anything: for a loop that takes the field where it does not yet use it
    // (a content of another kind than text raises nothing here).
    void read(const Value& field) const {
        if (read_through_python_) raise_if_failed(field);
    }
    void read_content(std::size_t i) const { read((*this)[i].content()); }

    // Whether every sender (by either rule) and receiver is exactly a str, so that NameMatch
    // tells each without Python and no comparison of them raises.
    bool plain_names() const { return recording_->python_names == 0; }

  private:
    // A recording, and whether it was read through Python here.
    using Read = std::pair<std::shared_ptr<const Recording>, bool>;
    explicit Messages(Read read);
    // The content of a message whose content is not stored text: "" when absent, else it raises
    // (the error reading it, or the TypeError naming the turn).
    const Value& content_value(std::size_t i) const;
};

// Whether a message's sender or receiver (or another event's agent, Events::agent) is `name`, as
// kit::same tells; a walk asks it for every message, so the plain-text names of a trace, each held
// once, are compared by address. With the fast paths off (fast_skip.hpp) every name is compared
// by kit::same, and none is told ahead of a walk.
class NameMatch {
  public:
    NameMatch(const EventList& messages, const Value& name)
        : name_(name),
          plain_(name.is_plain_text() && fast_skips()),
          held_(plain_ ? messages.held_name(name.text()) : nullptr) {}

    bool operator()(const Value& field) const {
        if (plain_ && field.is_plain_text()) return &field == held_;
        return same(field, name_);
    }
    // The same where telling needs no Python; false where it would (to guess ahead of a walk).
    bool surely(const Value& field) const { return told(field).value_or(false); }
    // The answer where telling needs no Python, so that walks on threads without the GIL may
    // ask; nullopt where it would.
    std::optional<bool> told(const Value& field) const {
        if (plain_ && field.is_plain_text()) return &field == held_;
        return std::nullopt;
    }
    // Whether every name that is exactly a str is told without Python, by its address.
    bool tells_plain_names() const { return plain_; }
    // The trace's copy of the name, for a match that tells plain names (null when no message
    // carries it).
    const Value* held() const { return held_; }

  private:
    const Value& name_;
    bool plain_;
    const Value* held_;  // the trace's copy of the name; null when no message carries it
};

// trace.events, read natively: type, agent, turn and the data mapping of every event.
class Events : public EventList {
  public:
    explicit Events(nb::handle trace);

    EventKind kind(std::size_t i) const { return recording_->events[i].kind; }
    // The agent, as NameMatch compares it for any event but a message.
    const Value& agent(std::size_t i) const { return *recording_->events[i].agent; }
};

// The event of a TraceEvent subclass's object as a trace records it (ReadBy::Python): its type,
// agent, turn and data read as Events reads any event, and a message when its type ==
// "message". An error reading or comparing the type raises here.
std::shared_ptr<Event> read_record(nb::handle event);

}  // namespace kit KIT_EXPORT
