// One recorded event as the native store holds it: turn, agent and type, and for a message event
// the sender, receiver and content as UTF-8 when they are text. What is not plain text stays the
// Python object it was, and the data mapping stays a Python object (made only when asked for, for
// an event read from a file). korvale.trace binds this class as TraceEvent; checkers read events
// through kit::Messages and kit::Events (kit/views.hpp).
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kit {
namespace py = pybind11;

// Whose message it is, as checkers differ on it.
enum class SenderRule {
    Strict,          // data "sender", or "" when the key is absent
    FallbackToAgent  // data "sender" when present (whatever its value), else a non-empty
                     // event.agent, else ""
};

// One field as read: absent, text held as UTF-8, any other value as its Python object, or the
// error reading it raised, kept so that it is raised where a check first uses the field, as it
// would be by a Python loop reading the field there.
class Value {
  public:
    enum class Kind : std::uint8_t { Absent, Text, Other, Error };

    Value() = default;
    Value(const Value& other);
    Value& operator=(const Value& other);
    Value(Value&&) noexcept = default;
    Value& operator=(Value&&) noexcept = default;
    ~Value() = default;

    // Exactly a str is text; with `subclass_is_text`, a str subclass is too.
    static Value of(py::handle object, bool subclass_is_text);
    // Text read from a file; its str is made when first asked for.
    static Value of_text(std::string_view utf8);
    // The same for text kept elsewhere for as long as the value lives (by the file of its event).
    static Value of_kept_text(std::string_view utf8);
    static Value of_other(py::object object);
    // The Python error now set, fetched and cleared.
    static Value of_error();
    // The empty text, which a missing field reads as.
    static const Value& empty_text();

    Kind kind() const { return kind_; }
    bool is_text() const { return kind_ == Kind::Text; }
    bool is_absent() const { return kind_ == Kind::Absent; }
    bool is_error() const { return kind_ == Kind::Error; }
    // Text that is exactly a str (not a subclass, whose == may differ).
    bool is_plain_text() const { return kind_ == Kind::Text && plain_; }
    std::string_view text() const { return std::string_view(data_, size_); }

    // The value as a Python object (an Error raises its error; Absent gives a null object).
    // Needs the GIL.
    py::object object() const;
    // Raises the kept error (GIL taken here).
    [[noreturn]] void raise() const;

  private:
    void own(std::string_view utf8);

    // The text: the str object's own UTF-8, or `owned_` (lone surrogates; text from a file).
    const char* data_ = "";
    std::uint32_t size_ = 0;
    Kind kind_ = Kind::Absent;
    bool plain_ = true;
    std::unique_ptr<char[]> owned_;
    mutable py::object object_;
};

// Whether `a == b` as Python compares them: natively when both are text, else through Python
// (GIL taken there). The left operand is compared first, as `a == b` does.
bool same(const Value& a, const Value& b);

// The file events were read from. It owns them and the texts they hold, and makes the data
// mapping of an event from the event's line when first asked for.
class LineSource {
  public:
    virtual ~LineSource() = default;
    virtual py::object data_of(std::string_view line) const = 0;
};

class Event {
  public:
    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // TraceEvent(turn, agent, type, data). A dict is copied and shown read-only, and the fields
    // of a message are read from the copy once; any other mapping is shown read-only as it is
    // and its fields are read at every check; any other value is kept as it is.
    static std::shared_ptr<Event> from_python(py::object turn, py::object agent, py::object type,
                                              py::object data);
    // A message event as any object with `turn`, `agent` and `data` (and data.get) offers it.
    // Nothing raises here: a failed read is kept in the field and raised where it is used.
    static std::shared_ptr<Event> read_message(py::handle event);
    // Any event of `trace.events`, read the same way, with its `type` too.
    static std::shared_ptr<Event> read_event(py::handle event);
    // Fills an event the file reader accepted whole; `source` owns the event and outlives it.
    void init_from_file(const LineSource& source, std::string_view line, std::int64_t turn,
                        Value agent, Value type, Value sender, Value receiver, Value content);

    // As Python sees them (need the GIL).
    py::object turn() const;
    py::object agent() const { return agent_.object(); }
    py::object type() const { return type_value_.object(); }
    py::object data() const;
    // The mapping behind data(), for an event that keeps one (the copy of a dict).
    py::object data_mapping() const;

    bool is_message() const { return message_; }
    // Whether this event's message fields are held natively; an event whose data is not a dict
    // is read again through Python by every check.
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

    // The text content lower-cased (str.lower) and its length in code points, computed once
    // and safe to ask for with the GIL released. Only for a text content.
    std::string_view content_lower() const;
    std::size_t content_length() const;

  private:
    enum class AgentTruth : std::uint8_t { False, True, Error };

    // Errors met reading a field of an event object, kept to be raised where the field is used.
    struct ReadErrors {
        Value agent_truth;
        Value turn;
        Value data;
    };

    ReadErrors& errors();
    void read_fields(py::handle data);
    void read_agent_truth();
    void read_turn(py::handle event);
    void derive_content() const;

    // What checks walk comes first.
    Value content_;
    Value sender_;
    Value receiver_;
    std::optional<std::int64_t> turn_number_;
    bool message_ = false;
    bool kept_ = false;
    AgentTruth agent_truth_ = AgentTruth::False;
    mutable bool lower_is_content_ = false;
    mutable std::atomic<bool> derived_ = false;
    mutable std::size_t length_ = 0;
    mutable std::string lowered_;

    Value agent_;
    Value type_value_;
    std::unique_ptr<ReadErrors> errors_;
    const LineSource* source_ = nullptr;
    std::string_view line_;  // in the source's bytes
    mutable py::object turn_;
    mutable py::object data_;
    mutable py::object data_mapping_;
};

// The TraceEvent Python type, once korvale.trace has bound it.
bool is_trace_event(py::handle object);

}  // namespace kit
