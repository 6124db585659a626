// echo_loop: one agent sending the same message over and over, with only its numbers or its
// spacing changed.

#include <pybind11/pybind11.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/params.hpp"
#include "kit/pyclass.hpp"
#include "kit/registered.hpp"
#include "kit/result.hpp"
#include "kit/text.hpp"
#include "kit/unicode.hpp"
#include "kit/views.hpp"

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

enum class Class : std::uint8_t { Other, Digit, Space };

Class class_of(char32_t c) {
    if (kit::is_decimal(c)) return Class::Digit;
    return kit::is_space(c) ? Class::Space : Class::Other;
}

// Sixteen bytes at a time, in GCC's portable vector code.
using Bytes = unsigned char __attribute__((vector_size(16)));

bool any(Bytes lanes) {
    std::uint64_t halves[2];
    std::memcpy(halves, &lanes, sizeof halves);
    return (halves[0] | halves[1]) != 0;
}

// The sixteen bytes from `at` (at least 1) are their own fingerprint once A-Z is lower-cased:
// ASCII, no digit, no white space but single blanks, the first not continuing a run of white
// space. Then `chunk` holds them lower-cased.
bool plain_chunk(std::string_view text, std::size_t at, bool after_space, Bytes& chunk) {
    Bytes x;
    Bytes before;
    std::memcpy(&x, text.data() + at, sizeof x);
    std::memcpy(&before, text.data() + at - 1, sizeof before);
    const Bytes special = (Bytes)(x >= 0x80) | (Bytes)((Bytes)(x - '0') < 10) |
                          (Bytes)((Bytes)(x - '\t') < 5) | (Bytes)((Bytes)(x - 0x1C) < 4);
    const Bytes doubled = (Bytes)(x == ' ') & (Bytes)(before == ' ');
    if (any(special | doubled) || (after_space && x[0] == ' ')) return false;
    chunk = x + ((Bytes)((Bytes)(x - 'A') < 26) & 0x20);
    return true;
}

// The fingerprint of `text` into `fp`, whose buffer is reused from message to message: trimmed,
// lower-cased, each run of decimal digits (of any script) made "<N>" and each run of white space
// one blank; digit and space classes are the interpreter's own, as its regular expressions use
// them. A-Z is lower-cased here, so ASCII text is taken as it is; other text must come already
// lower-cased, and with `ascii_only` the function returns false at its first non-ASCII byte.
bool fingerprint_of(std::string_view raw, Fingerprint& fp, bool ascii_only) {
    const std::string_view text = kit::strip_text(raw);
    // "<N>" for a one-digit run is the most a code point can grow to.
    fp.utf8.resize(3 * text.size() + sizeof(Bytes));
    char* out = fp.utf8.data();
    std::size_t length = 0;
    Class run = Class::Other;
    for (std::size_t at = 0; at < text.size();) {
        Bytes chunk;
        if (at > 0 && at + sizeof(Bytes) <= text.size()) {
            if (plain_chunk(text, at, run == Class::Space, chunk)) {
                std::memcpy(out, &chunk, sizeof chunk);
                out += sizeof chunk;
                length += sizeof chunk;
                at += sizeof chunk;
                run = chunk[15] == ' ' ? Class::Space : Class::Other;
                continue;
            }
        }
        const std::size_t start = at;
        const auto byte = static_cast<unsigned char>(text[at]);
        char32_t c = byte;
        if (byte < 0x80) {
            if (static_cast<unsigned>(byte - 'A') < 26u) c += 0x20;
            ++at;
        } else {
            if (ascii_only) return false;
            c = kit::next_code_point(text, at);
        }
        const Class kind = class_of(c);
        if (kind == Class::Other) {
            if (byte < 0x80) {
                *out++ = static_cast<char>(c);
            } else {
                for (std::size_t k = start; k < at; ++k) *out++ = text[k];
            }
            ++length;
        } else if (kind != run) {
            if (kind == Class::Digit) {
                *out++ = '<';
                *out++ = 'N';
                *out++ = '>';
                length += 3;
            } else {
                *out++ = ' ';
                length += 1;
            }
        }
        run = kind;
    }
    fp.utf8.resize(static_cast<std::size_t>(out - fp.utf8.data()));
    fp.length = length;
    return true;
}

// The fingerprint of message i: from its content as it is when that is ASCII, else from its
// lower-cased content (computed once per trace).
void fingerprint_message(const kit::Messages& messages, std::size_t i, Fingerprint& fp) {
    if (!fingerprint_of(messages.content(i), fp, true)) {
        fingerprint_of(messages.content_lower(i), fp, false);
    }
}

py::str fingerprint(py::object text) {
    kit::require_text(text, "text");
    Fingerprint fp;
    fingerprint_of(kit::lower_text(kit::utf8(text)), fp, false);
    return kit::to_str(fp.utf8);
}

// The value of an integer parameter for a walk without the GIL; None raises where it is used.
class Bound {
  public:
    explicit Bound(const kit::Integer& parameter)
        : parameter_(parameter),
          value_(parameter.is_none() ? std::nullopt : std::optional(parameter.get())) {}

    std::int64_t get() const {
        if (!value_) {
            py::gil_scoped_acquire gil;
            parameter_.get();
        }
        return *value_;
    }

  private:
    const kit::Integer& parameter_;
    std::optional<std::int64_t> value_;
};

struct Loop {
    std::vector<std::size_t> occurrences;  // positions of its counted messages, in order
    Fingerprint fp;
};

// Distinct fingerprints, each with an id in order of first sight: an open-addressing table over
// copies kept in one arena.
class FingerprintIds {
  public:
    FingerprintIds() : slots_(1024) {}

    std::size_t id_of(std::string_view fp) {
        const std::uint64_t hash = hash_of(fp);
        std::size_t at = hash & (slots_.size() - 1);
        while (slots_[at].data != nullptr) {
            const Slot& slot = slots_[at];
            if (slot.hash == hash && std::string_view(slot.data, slot.size) == fp) return slot.id;
            at = (at + 1) & (slots_.size() - 1);
        }
        char* copy = static_cast<char*>(arena_.allocate(fp.size() + 1, 1));
        std::memcpy(copy, fp.data(), fp.size());
        slots_[at] = Slot{hash, copy, fp.size(), count_};
        if (2 * ++count_ > slots_.size()) grow();
        return count_ - 1;
    }

  private:
    struct Slot {
        std::uint64_t hash = 0;
        const char* data = nullptr;
        std::size_t size = 0;
        std::size_t id = 0;
    };

    static std::uint64_t hash_of(std::string_view text) {
        std::uint64_t hash = 0x9E3779B97F4A7C15ULL ^ text.size();
        std::size_t at = 0;
        for (; at + 8 <= text.size(); at += 8) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + at, sizeof word);
            hash = (hash ^ word) * 0xFF51AFD7ED558CCDULL;
            hash ^= hash >> 32;
        }
        for (; at < text.size(); ++at) {
            hash = (hash ^ static_cast<unsigned char>(text[at])) * 0xC4CEB9FE1A85EC53ULL;
        }
        return hash ^ (hash >> 29);
    }

    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        for (const Slot& slot : old) {
            if (slot.data == nullptr) continue;
            std::size_t at = slot.hash & (slots_.size() - 1);
            while (slots_[at].data != nullptr) at = (at + 1) & (slots_.size() - 1);
            slots_[at] = slot;
        }
    }

    std::pmr::monotonic_buffer_resource arena_;
    std::vector<Slot> slots_;
    std::size_t count_ = 0;
};

// The first fingerprint of the agent's messages counted more than `max_repeats` times.
std::optional<Loop> find_loop(const kit::Messages& messages, const kit::Value& agent,
                              const Bound& max_repeats, const Bound& min_length) {
    py::gil_scoped_release native;
    FingerprintIds ids;
    std::vector<std::size_t> counts;
    std::vector<std::pair<std::size_t, std::size_t>> counted;  // (message, fingerprint id)
    Fingerprint fp;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (!kit::same(messages.sender(i, kit::SenderRule::FallbackToAgent), agent)) continue;
        fingerprint_message(messages, i, fp);
        if (static_cast<std::int64_t>(fp.length) < min_length.get()) continue;
        const std::size_t id = ids.id_of(fp.utf8);
        if (id == counts.size()) counts.push_back(0);
        counted.emplace_back(i, id);
        if (static_cast<std::int64_t>(++counts[id]) > max_repeats.get()) {
            Loop loop{{}, std::move(fp)};
            for (const auto& [message, which] : counted) {
                if (which == id) loop.occurrences.push_back(message);
            }
            return loop;
        }
    }
    return std::nullopt;
}

py::object loop_found(const kit::Messages& messages, const Loop& loop, const py::object& agent,
                      const kit::Integer& max_repeats) {
    py::list evidence;
    for (std::size_t index : loop.occurrences) evidence.append(messages.object(index));
    py::object turn = messages.turn(loop.occurrences.front());
    const char* ellipsis = loop.fp.length > kExcerptLength ? "..." : "";
    std::string details =
        "Echo loop detected: '" + kit::utf8(agent) + "' sent structurally identical messages " +
        std::to_string(loop.occurrences.size()) + " times (max allowed: " + max_repeats.text() +
        "). First occurrence at turn " + kit::text_form(turn) + ". Pattern: \"" +
        kit::cut(loop.fp.utf8, kExcerptLength) + ellipsis + "\"";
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
    const kit::Messages messages(trace);
    const std::optional<Loop> loop =
        find_loop(messages, kit::Value::of(agent, false), Bound(max_repeats), Bound(min_length));
    if (loop) return loop_found(messages, *loop, agent, max_repeats);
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
