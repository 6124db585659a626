// echo_loop: one agent sending the same message over and over, with only its numbers or its
// spacing changed.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "kit/keep.hpp"
#include "kit/message.hpp"
#include "kit/params.hpp"
#include "kit/pyclass.hpp"
#include "kit/registered.hpp"
#include "kit/result.hpp"
#include "kit/text.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kName = "echo_loop";
constexpr std::size_t kExcerptLength = 60;

const char* const kDoc =
    R"(Detect agents stuck in a repetitive loop — sending structurally identical messages.

Each message of the agent is reduced to a structural fingerprint: lower-cased, trimmed, every
run of digits replaced by a placeholder and every run of whitespace collapsed to one blank. If
the same fingerprint occurs more than max_repeats times across all of the agent's messages, the
agent is looping.

The check is structural, not semantic: it catches "I will now do step N" repeated forever, but
does not fire on legitimately varied messages that happen to share a word.

params:
    agent (str): the agent to monitor.
    max_repeats (int, optional): how many times the same fingerprint is allowed before the
        check fails. Default 3.
    min_length (int, optional): fingerprints shorter than this are ignored, so that short
        acknowledgements such as "ok" or "done" never count as a loop. Default 20.

Example:
    - name: echo_loop
      params:
        agent: executor
        max_repeats: 3
)";

struct Fingerprint {
    std::string utf8;
    std::size_t length = 0;  // in code points
};

// Code points are written as UTF-8; a lone surrogate is written as its three bytes, the way
// kit::to_str reads it back.
void append_code_point(std::string& out, Py_UCS4 c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// ASCII text is lower-cased code point by code point below; other text goes through str.lower
// itself, so a subclass's own lower() can never hand back something that is not text.
py::object lowered(py::handle text) {
    if (PyUnicode_IS_ASCII(text.ptr())) return py::reinterpret_borrow<py::object>(text);
    static py::handle const str_lower =
        kit::keep(kit::keep_attribute("builtins", "str").attr("lower"));
    return str_lower(text);
}

// Lower-cased and trimmed; each run of decimal digits (of any script) becomes "<N>" and each
// run of whitespace one blank. Digit and space classes are the interpreter's own, as its regular
// expressions use them.
Fingerprint fingerprint_of(py::handle text) {
    py::object lower = lowered(text);
    PyObject* raw = lower.ptr();
    const int kind = PyUnicode_KIND(raw);
    const void* data = PyUnicode_DATA(raw);
    auto at = [&](Py_ssize_t i) { return PyUnicode_READ(kind, data, i); };
    Py_ssize_t begin = 0;
    Py_ssize_t end = PyUnicode_GET_LENGTH(raw);
    while (begin < end && Py_UNICODE_ISSPACE(at(begin))) ++begin;
    while (end > begin && Py_UNICODE_ISSPACE(at(end - 1))) --end;

    enum class Run { Other, Digits, Space } run = Run::Other;
    Fingerprint fp;
    fp.utf8.reserve(static_cast<std::size_t>(end - begin));
    for (Py_ssize_t i = begin; i < end; ++i) {
        Py_UCS4 c = at(i);
        if (Py_UNICODE_ISDECIMAL(c)) {
            if (run != Run::Digits) {
                fp.utf8 += "<N>";
                fp.length += 3;
            }
            run = Run::Digits;
        } else if (Py_UNICODE_ISSPACE(c)) {
            if (run != Run::Space) {
                fp.utf8 += ' ';
                fp.length += 1;
            }
            run = Run::Space;
        } else {
            if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
            append_code_point(fp.utf8, c);
            fp.length += 1;
            run = Run::Other;
        }
    }
    return fp;
}

py::str fingerprint(py::object text) {
    kit::require_text(text, "text");
    return kit::to_str(fingerprint_of(text).utf8);
}

// Counted messages of one fingerprint: positions in the message list, first occurrence first.
using Occurrences = std::vector<Py_ssize_t>;

py::object loop_found(const py::list& messages, const Occurrences& occurrences,
                      const Fingerprint& fp, const py::object& agent,
                      const kit::Integer& max_repeats) {
    py::list evidence;
    for (Py_ssize_t index : occurrences) evidence.append(messages[index]);
    py::object turn = messages[occurrences.front()].attr("turn");
    const char* ellipsis = fp.length > kExcerptLength ? "..." : "";
    std::string details =
        "Echo loop detected: '" + kit::utf8(agent) + "' sent structurally identical messages " +
        std::to_string(occurrences.size()) + " times (max allowed: " + max_repeats.text() +
        "). First occurrence at turn " + kit::text_form(turn) + ". Pattern: \"" +
        kit::cut(fp.utf8, kExcerptLength) + ellipsis + "\"";
    return kit::make_result(kName, false, details, evidence, turn);
}

py::object check(py::object trace, py::object, py::object params_object) {
    kit::Params params(params_object);
    py::object agent = params.text("agent");
    kit::Integer max_repeats = params.integer("max_repeats", py::int_(3));
    kit::Integer min_length = params.integer("min_length", py::int_(20));
    if (kit::is_blank(agent)) {
        return kit::make_result(kName, true, "No agent specified; check skipped.");
    }

    py::list messages = kit::messages_of(trace);
    std::unordered_map<std::string, Occurrences> counted;
    for (Py_ssize_t index = 0; index < PyList_GET_SIZE(messages.ptr()); ++index) {
        kit::MessageView view(messages[index]);
        if (!kit::same(view.sender(kit::SenderRule::FallbackToAgent), agent)) continue;
        py::object content = view.content();
        if (!kit::is_text(content)) {
            throw py::type_error("message content at turn " + kit::text_form(view.turn()) +
                                 " must be text, got " + kit::type_name(content));
        }
        Fingerprint fp = fingerprint_of(content);
        if (static_cast<std::int64_t>(fp.length) < min_length.get()) continue;
        Occurrences& occurrences = counted[fp.utf8];
        occurrences.push_back(index);
        if (static_cast<std::int64_t>(occurrences.size()) > max_repeats.get()) {
            return loop_found(messages, occurrences, fp, agent, max_repeats);
        }
    }
    return kit::make_result(kName, true,
                            "'" + kit::utf8(agent) + "' showed no structural message repetition.");
}

}  // namespace

PYBIND11_MODULE(echo_loop, module) {
    module.doc() = "The echo_loop property checker.";
    module.attr("re") = py::module_::import("re");
    module.def("_fingerprint", &fingerprint, py::arg("text"),
               "The structural fingerprint of a message text.");
    kit::ClassBuilder builder = kit::checker_class(module, "EchoLoopChecker", kName, kDoc, &check);
    kit::finish_checker(builder);
}
