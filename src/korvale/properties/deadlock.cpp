// no_deadlock: a conversation stuck on one message, or on one pair of messages sent back and
// forth.

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "kit/message.hpp"
#include "kit/params.hpp"
#include "kit/pyclass.hpp"
#include "kit/registered.hpp"
#include "kit/result.hpp"
#include "kit/text.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kName = "no_deadlock";
constexpr Py_ssize_t kPingPongMinimum = 6;
constexpr long kPingPongRepeats = 3;

const char* const kDoc = R"(Check that agents don't get stuck in a deadlock or ping-pong loop.

Two detection modes:
    all-same: identical content in the last N messages (of all agents).
    ping-pong: the same pair of messages alternating at least three times.

params:
    lookback (int, optional): how many trailing messages the all-same test compares.
        Default 4.
)";

// Content with white space trimmed from both ends; case is kept.
py::str normalised(py::handle event) {
    kit::MessageView view(event);
    py::object content = view.content();
    if (!kit::is_text(content)) {
        throw py::type_error("message content at turn " + kit::text_form(view.turn()) +
                             " must be text, got " + kit::type_name(content));
    }
    return kit::strip(content);
}

py::object last_turn(const py::list& evidence) {
    return evidence[py::len(evidence) - 1].attr("turn");
}

py::object check_ping_pong(py::object messages_object) {
    if (!PyList_CheckExact(messages_object.ptr())) {
        throw py::type_error("messages must be a list, got " + kit::type_name(messages_object));
    }
    py::list messages = py::reinterpret_borrow<py::list>(messages_object);
    const Py_ssize_t count = py::len(messages);
    // Each message is trimmed at most once, and only when a window reaches it.
    std::vector<py::object> cache(static_cast<std::size_t>(count));
    auto content = [&](Py_ssize_t index) -> const py::object& {
        py::object& slot = cache[static_cast<std::size_t>(index)];
        if (!slot) slot = normalised(messages[index]);
        return slot;
    };
    for (Py_ssize_t window = 0; window + kPingPongMinimum <= count; ++window) {
        py::object a = content(window);
        py::object b = content(window + 1);
        long repeats = 1;
        Py_ssize_t i = window + 2;
        while (i + 1 < count && kit::same(content(i), a) && kit::same(content(i + 1), b)) {
            ++repeats;
            i += 2;
        }
        if (repeats < kPingPongRepeats) continue;
        py::list evidence;
        for (Py_ssize_t k = window; k < window + 2 * repeats; ++k) evidence.append(messages[k]);
        std::string details = "Ping-pong deadlock: pair ('" + kit::cut(kit::utf8(a), 40) + "' / '" +
                              kit::cut(kit::utf8(b), 40) + "') repeated " +
                              std::to_string(repeats) + " times.";
        return kit::make_result(kName, false, details, evidence, last_turn(evidence));
    }
    return py::none();
}

py::object check(py::object trace, py::object, py::object params_object) {
    kit::Params params(params_object);
    kit::Integer lookback = params.integer("lookback", py::int_(4));
    py::list messages = kit::messages_of(trace);
    const Py_ssize_t count = py::len(messages);
    if (count < lookback.get()) {
        return kit::make_result(
            kName, true, "Fewer than " + lookback.text() + " messages; deadlock check skipped.");
    }
    // messages[-lookback:], with Python's slice rules for 0 and negative values.
    py::object start =
        py::reinterpret_steal<py::object>(PyNumber_Negative(lookback.object().ptr()));
    if (!start) throw py::error_already_set();
    py::list recent = messages[py::slice(start, py::none(), py::none())];
    py::object first;
    bool all_same = true;
    for (py::handle event : recent) {
        py::str content = normalised(event);
        if (!first) {
            first = content;
        } else if (all_same && !kit::same(content, first)) {
            all_same = false;
        }
    }
    if (first && all_same) {
        std::string details = "Deadlock detected: last " + lookback.text() +
                              " messages all contain '" + kit::cut(kit::utf8(first), 60) + "'.";
        return kit::make_result(kName, false, details, recent, last_turn(recent));
    }
    if (count >= kPingPongMinimum) {
        py::object ping_pong = check_ping_pong(messages);
        if (!ping_pong.is_none()) return ping_pong;
    }
    return kit::make_result(kName, true, "No deadlock detected.");
}

}  // namespace

PYBIND11_MODULE(deadlock, module) {
    module.doc() = "The no_deadlock property checker.";
    kit::ClassBuilder builder = kit::checker_class(module, "DeadlockChecker", kName, kDoc, &check);
    builder.method(
        "_check_ping_pong",
        [](py::object, py::object messages) { return check_ping_pong(std::move(messages)); },
        py::arg("self"), py::arg("messages"));
    kit::finish_checker(builder);
}
