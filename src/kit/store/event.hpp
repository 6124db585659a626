// One recorded event as the native store holds it: turn, agent and type, and for a message event
// the sender, receiver and content as UTF-8 when they are text (a text content kept with its
// derived forms, kit/stored_text.hpp). What is not plain text stays the Python object it was, and
// the data mapping stays a Python object (made only when asked for, for an event read from a
// file), as does the mapping nested in it (a message's metadata, a snapshot's state). Python sees
// an event as a TraceEvent object (EventObject below); checkers read events through
// kit::Messages and kit::Events (kit/views.hpp).
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/export.hpp"
#include "kit/store/stored_text.hpp"

namespace kit KIT_EXPORT {
namespace nb = nanobind;

// Whose message it is, as checkers differ on it.
enum class SenderRule {
    Strict,          // data "sender", or "" when the key is absent
    FallbackToAgent  // data "sender" when present (whatever its value), else a non-empty
                     // event.agent, else ""
};

// One field as read: absent, text held as UTF-8, or any other value as its Python object.
class Value {
  public:
    enum class Kind : std::uint8_t { Absent, Text, Other };

    Value() = default;
    Value(const Value& other);
    Value& operator=(const Value& other);
    Value(Value&&) noexcept = default;
    Value& operator=(Value&&) noexcept = default;
    ~Value() = default;

    // Exactly a str is text; with `subclass_is_text`, a str subclass is too.
    static Value of(nb::handle object, bool subclass_is_text);
    // Text read from a file; its str is made when first asked for.
    static Value of_text(std::string_view utf8);
    // The same for text kept elsewhere for as long as the value lives (by the file of its event).
    static Value of_kept_text(std::string_view utf8);
    static Value of_other(nb::object object);
    // The same text, now read from `same_text` (kept elsewhere for as long as the value lives).
    void keep_text_at(std::string_view same_text);
    // The empty text, which a missing field reads as.
    static const Value& empty_text();

    Kind kind() const { return kind_; }
    bool is_text() const { return kind_ == Kind::Text; }
    bool is_absent() const { return kind_ == Kind::Absent; }
    // Text that is exactly a str (not a subclass, whose == may differ).
    bool is_plain_text() const { return kind_ == Kind::Text && plain_; }
    std::string_view text() const { return std::string_view(data_, size_); }

    // The value as a Python object (Absent gives a null object). Needs the GIL.
    nb::object object() const;
    // Reports the Python object held to the garbage collector (tp_traverse).
    int traverse(visitproc visit, void* arg) const {
        Py_VISIT(object_.ptr());
        return 0;
    }
    // The Python object held, if any (borrowed).
    PyObject* held_object() const { return object_.ptr(); }
    // Drops the object held where it may take part in a reference cycle (tp_clear): any value
    // but text, which then reads as None, and a str subclass's text held apart from it, whose
    // object() is then a plain str.
    void drop_object() const;

  private:
    void own(std::string_view utf8);

    // The text: the str object's own UTF-8, or `owned_` (lone surrogates; text from a file).
    const char* data_ = "";
    std::size_t size_ = 0;
    Kind kind_ = Kind::Absent;
    bool plain_ = true;
    bool text_in_object_ = false;  // data_ is the str object's own UTF-8
    std::unique_ptr<char[]> owned_;
    mutable nb::object object_;
};

// Whether both are exactly str and equal: `same` without ever calling Python.
inline bool same_text(const Value& a, const Value& b) {
    return a.is_plain_text() && b.is_plain_text() && a.text() == b.text();
}

// `a == b` through Python (GIL taken there), the left operand compared first.
bool same_in_python(const Value& a, const Value& b);

// Whether `a == b` as Python compares them: natively when both are text, else through Python.
inline bool same(const Value& a, const Value& b) {
    if (a.is_plain_text() && b.is_plain_text()) return a.text() == b.text();
    return same_in_python(a, b);
}

// The file events were read from. It owns them and the texts they hold, and makes Python
// objects of an event's line when first asked for.
class LineSource {
  public:
    virtual ~LineSource() = default;
    // The data mapping of the event on `line`.
    virtual nb::object data_of(std::string_view line) const = 0;
    // data[key] of the event on `line`, which holds that key.
    virtual nb::object value_in(std::string_view line, std::string_view key) const = 0;
};

// Asks the memory system for the cache line holding `address`, to be read soon. The compiler is
// told the address is used, as it may otherwise drop a prefetch whose result nothing reads.
inline void prefetch_line(const void* address) {
    __builtin_prefetch(address);
    asm volatile("" : : "r"(address));
}

// How the file holds the mapping nested in an event's data (Event::nested).
enum class FileNested : std::uint8_t {
    Absent,  // the data has no such key
    Empty,   // an empty object
    Other    // any other value, made from the line when asked for
};

class Event {
  public:
    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // TraceEvent(turn, agent, type, data). A dict is copied and shown read-only, and the fields
    // of a message are read from the copy once; any other mapping is shown read-only as it is
    // and its fields are read at every check; any other value is kept as it is.
    static std::shared_ptr<Event> from_python(nb::object turn, nb::object agent, nb::object type,
                                              nb::object data);

    // The fields of an event as read from any object that shows them (kit/views.hpp reads the
    // events of other traces, and TraceEvent subclasses, so).
    struct Shown {
        nb::object turn;
        Value agent;
        Value type;
        nb::object data;  // null: not read
        bool message = false;
        // Whether the fields of a message were read: its sender, receiver and content, from its
        // data, and whether its agent counts where the sender is missing
        // (SenderRule::FallbackToAgent). A message without them is read again by every check.
        bool fields_read = false;
        Value sender;
        Value receiver;
        Value content;
        bool agent_counts = false;
    };
    static std::shared_ptr<Event> of_shown(Shown fields);

    // Fills an event the file reader accepted whole; `source` owns the event and the texts, and
    // outlives it. A text content is `stored`, and `content` reads it there.
    void init_from_file(const LineSource& source, std::string_view line, std::int64_t turn,
                        Value agent, Value type, Value sender, Value receiver, Value content,
                        const StoredText* stored, FileNested nested);

    // As Python sees them (need the GIL).
    nb::object turn() const;
    nb::object agent() const { return agent_.object(); }
    nb::object type() const { return type_value_.object(); }
    nb::object data() const;
    // The mapping behind data(), for an event that keeps one (the copy of a dict).
    nb::object data_mapping() const;
    // data.get(key, fallback), as Python reads it (a lookup that raises raises here).
    nb::object value_at(nb::handle key, nb::handle fallback) const;

    bool is_message() const { return message_; }
    // Whether this event's message fields are held natively; an event whose data is not a dict,
    // or whose fields could not be read without running Python code, is read again through
    // Python by every check.
    bool fields_kept() const { return kept_; }
    // The turn, when it is exactly an int within 64 bits.
    const std::optional<std::int64_t>& turn_number() const { return turn_number_; }
    const Value& type_value() const { return type_value_; }
    const Value& agent_value() const { return agent_; }
    const Value& sender() const { return sender_; }
    const Value& receiver() const { return receiver_; }
    const Value& content() const { return content_; }
    // The sender when present, whatever its value; else a non-empty agent; else "".
    const Value& sender_or_agent() const;

    // The mapping nested in the data: data["metadata"] of a message, data["state"] of any other
    // event. True, with `value` set to it (null when the key is absent), where the event holds it
    // without a lookup through Python: a copy of a dict, whose value under the key cannot change,
    // or a file (the value made from the line when first asked for). False where only reading
    // the data tells (value_at). Needs the GIL.
    bool nested(nb::object& value) const;
    // Whether that mapping is surely absent or empty, told without running any code (for a held
    // dict, from its size, so on the thread holding the GIL). False where telling needs more.
    bool nested_surely_empty() const;

    // Hints, for a walk: what every walk reads of the event (its first fields), or the nested
    // mapping, will be read soon.
    void prefetch() const {
        // The first fields take less than kHotBytes, over at most three cache lines.
        constexpr std::size_t kHotBytes = 96;
        const auto* start = reinterpret_cast<const char*>(this);
        prefetch_line(start);
        prefetch_line(start + 64);
        prefetch_line(start + kHotBytes - 1);
    }
    void prefetch_nested() const {
        if (nested_) prefetch_line(nested_.ptr());
    }
    // The nested mapping when the event already holds it as exactly a dict (nothing made or
    // looked up), else null. Borrowed: only for a read that runs no Python code while it uses it.
    PyObject* held_nested_dict() const {
        PyObject* const nested = nested_.ptr();
        const bool held = nested_state_ == Nested::Held && nested != nullptr;
        return held && PyDict_CheckExact(nested) ? nested : nullptr;
    }

    // A text content as stored, with its derived forms; null for any other content.
    const StoredText* stored_content() const { return stored_content_; }

    // Reports every Python object the event holds to the garbage collector (tp_traverse).
    int traverse(visitproc visit, void* arg) const;
    // Drops every object the event holds that may take part in a reference cycle (tp_clear, once
    // nothing reachable holds the event): it then reads as an event whose turn, data and fields
    // other than text are None.
    void clear_objects() const;

    // An event made by TraceEvent(...) is held by its object alone (the traces holding it hold
    // the object), which answers for its Python objects to the collector. Any other event (one
    // of a file, the record read from a TraceEvent subclass's object) may be held by several
    // traces, snapshots and its object, none of which holds the others: each holder counts, and
    // holds its own reference to each object of the event the collector tracks, which it
    // reports (tp_traverse), so that the collector sees every reference once and frees a cycle
    // through the event whatever else shares the event's file. The last to let go drops them.
    void count_holders() { holding_ |= kCountsHolders; }
    bool counts_holders() const { return (holding_ & kCountsHolders) != 0; }
    // Whether `object` is the event's TraceEvent object.
    bool is_object(nb::handle object) const {
        return object_ != nullptr && object.ptr() == object_;
    }
    void add_holder() const {
        if (!counts_holders()) return;
        // The first holder takes the event's own references.
        const bool shared = holders() > 0;
        ++holding_;
        if (shared && holds_tracked()) share_with_holder();
    }
    void drop_holder() const {
        if (!counts_holders()) return;
        if (holds_tracked()) {
            unshare_with_holder();
        } else {
            --holding_;
        }
    }

  private:
    // How the event holds its nested mapping.
    enum class Nested : std::uint8_t {
        Unread,     // read through the data at every check
        Held,       // nested_ (null when absent)
        FileEmpty,  // an empty object in the file, made when asked for
        FileOther   // another value in the file, made when asked for
    };

    friend void attach_event(struct EventObject* object, std::shared_ptr<Event> event);
    friend void detach_event_object(PyObject* object);
    friend nb::object event_object(const std::shared_ptr<Event>& event);

    bool read_fields(nb::handle data);
    void read_nested() const;
    // Calls `each` with every object the event holds that the collector tracks.
    template <typename Each>
    void each_tracked(Each each) const;
    // Takes the other holders' references to `object`, just placed in the event (count_holders).
    void share_placed(nb::handle object) const;
    // Whether its data (and nested mapping), or its turn and fields, may hold an object the
    // collector tracks: an event of a file holds none until its data is made, and most fields
    // are text; the collector's walk reads no more of the event than it must.
    bool data_tracked() const { return (holding_ & kDataTracked) != 0; }
    bool fields_tracked() const { return (holding_ & kFieldsTracked) != 0; }
    bool holds_tracked() const { return (holding_ & (kDataTracked | kFieldsTracked)) != 0; }
    void mark_data_tracked() const { holding_ |= kDataTracked; }
    std::uint32_t holders() const { return holding_ & kHolders; }
    // A new holder's references, and a holder letting go of them (the last drops the objects).
    void share_with_holder() const;
    void unshare_with_holder() const;
    // Marks the fields tracked, once the turn and fields are in place, where one is.
    void note_tracked_fields();
    void store_content();

    // First what a walk over every message reads, close together.
    Value content_;
    std::optional<std::int64_t> turn_number_;
    bool message_ = false;
    bool kept_ = false;
    bool agent_counts_ = false;
    mutable Nested nested_state_ = Nested::Unread;
    // In one word beside what walks read: whether the event counts its holders, whether its data
    // and its fields may hold tracked objects, and how many holders it has (changed with the
    // GIL held).
    static constexpr std::uint32_t kCountsHolders = 1u << 31;
    static constexpr std::uint32_t kDataTracked = 1u << 30;
    static constexpr std::uint32_t kFieldsTracked = 1u << 29;
    static constexpr std::uint32_t kHolders = kFieldsTracked - 1;
    mutable std::uint32_t holding_ = 0;
    const LineSource* source_ = nullptr;
    mutable nb::object data_;
    mutable nb::object nested_;

    Value sender_;
    Value receiver_;
    const StoredText* stored_content_ = nullptr;
    std::shared_ptr<const TextChunk>
        content_chunk_;  // holds stored_content_, unless the source does
    Value agent_;
    Value type_value_;
    std::string_view line_;  // in the source's bytes
    mutable nb::object turn_;
    mutable nb::object data_mapping_;
    // Its TraceEvent object while that lives (borrowed: the object holds the event).
    mutable PyObject* object_ = nullptr;
};

// The TraceEvent object. The fields Python reads are member slots, read as fast as a dataclass's
// fields; the native event is held beside them. korvale.trace defines the type over this layout.
struct EventObject {
    PyObject_HEAD PyObject* turn;
    PyObject* agent;
    PyObject* type;
    PyObject* data;
    PyObject* weakrefs;
    std::shared_ptr<Event>* event;  // null until initialised
};

// The TraceEvent type: the one korvale.trace registered, or imported from it.
PyTypeObject* event_type();
void register_event_type(PyTypeObject* type);

// What `event.data` is for a mapping: a read-only view of it (korvale.trace.EventData), whose
// reads are as fast as a dict's.
struct DataViewObject {
    PyObject_HEAD PyObject* mapping;
};
PyTypeObject* data_view_type();
void register_data_view_type(PyTypeObject* type);
nb::object data_view(nb::object mapping);

// Whether `object` is exactly a TraceEvent (and initialised): a subclass may read its fields
// differently, so it is read through Python like any other event object.
bool is_trace_event(nb::handle object);
// The event of a TraceEvent (or of a subclass's) object; null for an object of another type or
// one whose initialiser has not run.
const std::shared_ptr<Event>* event_in(nb::handle object);
// The TraceEvent object of `event`: made when first asked for, then the same while it lives.
nb::object event_object(const std::shared_ptr<Event>& event);
// Gives `object` its event and the fields Python reads from it.
void attach_event(EventObject* object, std::shared_ptr<Event> event);
// Detaches a TraceEvent object that is being freed from its event, before anything runs code (a
// weak reference's callback): from then on the event is handed out as a new object, never as
// this one.
void detach_event_object(PyObject* object);
// tp_traverse and tp_clear of a TraceEvent object, and what its tp_dealloc releases.
int traverse_event_object(PyObject* object, visitproc visit, void* arg);
void clear_event_object(PyObject* object);
void release_event_object(PyObject* object);

// TypeError "{type} object is not initialised: ..." for an object of `base` (or of a subclass)
// whose base __init__ never ran, so that it holds nothing to work on.
[[noreturn]] void raise_not_initialised(nb::handle object, const char* base);

}  // namespace kit KIT_EXPORT
