// The message view: how a checker reads one recorded event of a trace. Data keys are read with
// a default per key; whether the sender falls back to the event's `agent` is the caller's choice,
// since checkers differ on it.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/event.hpp"
#include "kit/turns.hpp"

namespace kit {
namespace py = pybind11;

// trace.get_messages(), which must return a plain list.
py::list messages_of(py::handle trace);

class MessageView {
  public:
    explicit MessageView(py::handle event);

    const py::object& event() const { return event_; }
    const py::object& data() const { return data_; }
    py::object turn() const;
    py::object agent() const;

    // data.get(key, fallback), for any data mapping.
    py::object get(std::string_view key, py::handle fallback) const;

    py::object sender(SenderRule rule) const;
    py::object receiver() const;  // "" when absent
    py::object content() const;   // as stored; "" when absent
    py::object metadata() const;  // as stored; {} when absent

    // The content as UTF-8; TypeError naming the turn when it is not text (None included).
    std::string content_text() const;
    // The content lower-cased, with the same test.
    std::string content_lower() const;
    // The content as the str object itself, with the same test.
    py::str content_str() const;

  private:
    void require_text_content(py::handle content) const;
    py::object event_;
    py::object data_;
};

// The message events of a trace for checkers that walk them several times: sender and receiver
// are read once per event; a content is lowered only when a test first needs it, then kept.
class MessageList {
  public:
    MessageList(py::handle trace, SenderRule rule);

    std::size_t size() const { return entries_.size(); }
    const MessageView& view(std::size_t i) const { return entries_[i].view; }
    const py::object& event(std::size_t i) const { return entries_[i].view.event(); }
    const py::object& sender(std::size_t i) const { return entries_[i].sender; }
    const py::object& receiver(std::size_t i) const { return entries_[i].receiver; }
    py::object turn(std::size_t i) const { return entries_[i].view.turn(); }
    // As MessageView::content_lower(), computed once per event.
    const std::string& content_lower(std::size_t i) const;

  private:
    struct Entry {
        MessageView view;
        py::object sender;
        py::object receiver;
        mutable std::optional<std::string> lowered;
    };
    std::vector<Entry> entries_;
};

// Exact equality of two names (or any two values), as Python's ==.
bool same(py::handle a, py::handle b);

// The turn of an event, for arithmetic: an int, or another real number truncated toward zero;
// TypeError for anything else, None included.
std::int64_t turn_number(py::handle turn);

}  // namespace kit
