// echo_loop: one agent sending the same message over and over, with only its numbers or its
// spacing changed.

#include <nanobind/nanobind.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kit/bind/format.hpp"
#include "kit/bind/module.hpp"
#include "kit/bind/params.hpp"
#include "kit/bind/pyclass.hpp"
#include "kit/bind/registered.hpp"
#include "kit/bind/result.hpp"
#include "kit/bind/text.hpp"
#include "kit/search/unicode.hpp"
#include "kit/store/first_stop.hpp"
#include "kit/store/views.hpp"

namespace nb = nanobind;

namespace {

constexpr const char* kName = "echo_loop";
constexpr std::size_t kExcerptLength = 60;
// How many messages ahead of the walk their contents are asked for.
constexpr std::size_t kPrefetchDistance = 10;

constexpr kit::Parameter kParameters[] = {
    {"agent", "(str): the agent to monitor."},
    {"max_repeats",
     "(int, optional): how many times the same fingerprint is allowed before the\n"
     "check fails. Default 3."},
    {"min_length",
     "(int, optional): fingerprints shorter than this are ignored, so that short\n"
     "acknowledgements such as \"ok\" or \"done\" never count as a loop. Default 20."},
};

const kit::ParameterDoc kDoc = {
    .before =
        R"(Detect agents stuck in a repetitive loop — sending structurally identical messages.

Each message of the agent is reduced to a structural fingerprint: lower-cased, trimmed, every
run of digits replaced by a placeholder and every run of whitespace collapsed to one blank. If
the same fingerprint occurs more than max_repeats times across all of the agent's messages, the
agent is looping.

The check is structural, not semantic: it catches "I will now do step N" repeated forever, but
does not fire on legitimately varied messages that happen to share a word.

)",
    .parameters = kParameters,
    .after = R"(
Example:
    - name: echo_loop
      params:
        agent: executor
        max_repeats: 3
)",
};

// A fingerprint, in a buffer reused from message to message (grown, never cleared).
class Fingerprint {
  public:
    std::string_view text() const { return std::string_view(buffer_.data(), size_); }
    std::size_t length() const { return length_; }  // in code points

    // Room for `size` bytes, written from the returned place on.
    char* start(std::size_t size) {
        if (buffer_.size() < size) buffer_.resize(size);
        return buffer_.data();
    }
    void finish(const char* end, std::size_t length) {
        size_ = static_cast<std::size_t>(end - buffer_.data());
        length_ = length;
    }

  private:
    std::string buffer_;
    std::size_t size_ = 0;
    std::size_t length_ = 0;
};

enum class Class : std::uint8_t { Other, Digit, Space };

Class class_of(char32_t c) {
    if (kit::is_decimal(c)) return Class::Digit;
    return kit::is_space(c) ? Class::Space : Class::Other;
}

// Where a fingerprint is written, its length in code points, and the class of the last code
// point taken (a run of digits or of white space is written once).
struct Writer {
    char* out;
    std::size_t length = 0;
    Class run = Class::Other;

    void take(Class kind, const char* bytes, std::size_t size) {
        if (kind == Class::Other) {
            std::memcpy(out, bytes, size);
            out += size;
            ++length;
        } else if (kind != run) {
            const char* mark = kind == Class::Digit ? "<N>" : " ";
            const std::size_t marked = kind == Class::Digit ? 3 : 1;
            std::memcpy(out, mark, marked);
            out += marked;
            length += marked;
        }
        run = kind;
    }
};

// Sixteen bytes at a time, in GCC's portable vector code. Signed, so that a byte beyond ASCII is
// negative and every class below is one or two plain comparisons.
using Bytes = signed char __attribute__((vector_size(16)));

// One bit per lane that is set (all ones), lane 0 the lowest.
unsigned lane_bits(Bytes lanes) {
#if defined(__SSE2__)
    return static_cast<unsigned>(_mm_movemask_epi8(std::bit_cast<__m128i>(lanes)));
#else
    std::uint64_t halves[2];
    std::memcpy(halves, &lanes, sizeof halves);
    auto gather = [](std::uint64_t half) {
        return static_cast<unsigned>(((half & 0x8080808080808080ULL) * 0x0002040810204081ULL) >>
                                     56);
    };
    return gather(halves[0]) | (gather(halves[1]) << 8);
#endif
}

// Lanes whose byte lies in [low, high] (both short of the signed limits): two strict
// comparisons, one instruction each.
Bytes within(Bytes x, signed char low, signed char high) {
    return (Bytes)(x > static_cast<signed char>(low - 1)) &
           (Bytes)(x < static_cast<signed char>(high + 1));
}

// White space as \s takes it within ASCII: tab to carriage return, the separators 0x1C-0x1F and
// the blank.
Bytes ascii_space(Bytes x) {
    return within(x, '\t', '\r') | within(x, 0x1C, ' ');
}

// Takes the sixteen bytes from `at` (at least 1) into the fingerprint when they are plain, as most
// are: printable ASCII but digits, single blanks. Returns whether it took them.
[[gnu::always_inline]] inline bool take_plain(std::string_view text, std::size_t at,
                                              Writer& writer) {
    Bytes x;
    std::memcpy(&x, text.data() + at, sizeof x);
    const unsigned blank = lane_bits((Bytes)(x == ' '));
    // Below the blank: other white space, controls and bytes beyond ASCII (negative).
    const unsigned odd = lane_bits((Bytes)(x < ' ') | within(x, '0', '9'));
    const unsigned after_blank = (blank << 1) | (writer.run == Class::Space ? 1u : 0u);
    if ((odd | (blank & after_blank)) != 0) return false;
    const Bytes lower = x + (within(x, 'A', 'Z') & 0x20);
    std::memcpy(writer.out, &lower, sizeof lower);
    writer.out += sizeof lower;
    writer.length += sizeof lower;
    writer.run = (blank >> 15) & 1u ? Class::Space : Class::Other;
    return true;
}

// Takes the sixteen bytes from `window` into the fingerprint, from lane `first` on, up to the first
// byte beyond ASCII; returns how many it took. Runs of plain bytes (A-Z lower-cased; a single
// blank is plain too) are copied in bulk; a run of digits or of white space is marked at its
// first byte, and the rest of it skipped.
[[gnu::always_inline]] inline std::size_t take_chunk(std::string_view text, std::size_t window,
                                                     std::size_t first, Writer& writer) {
    Bytes x;
    std::memcpy(&x, text.data() + window, sizeof x);
    const Bytes lower = x + (within(x, 'A', 'Z') & 0x20);
    const unsigned from_first = 0xFFFFu << first;
    const unsigned at_first = 1u << first;
    const unsigned blank = lane_bits((Bytes)(x == ' ')) & from_first;
    const unsigned digit = lane_bits(within(x, '0', '9')) & from_first;
    const unsigned space = lane_bits(ascii_space(x)) & from_first;
    const unsigned stop = lane_bits(x) & from_first;
    // Whether a run goes on from the byte before; at lane `first`, as the writer last took it.
    const unsigned digit_before = (digit << 1) | (writer.run == Class::Digit ? at_first : 0u);
    const unsigned space_before = (space << 1) | (writer.run == Class::Space ? at_first : 0u);
    const unsigned skipped = (digit & digit_before) | (space & space_before);
    const unsigned marked = (digit & ~digit_before) | (space & ~space_before & ~blank);
    char lowered[2 * sizeof(Bytes)] = {};
    std::memcpy(lowered, &lower, sizeof lower);
    std::size_t lane = first;
    unsigned look = skipped | marked | stop;
    while (true) {
        const std::size_t next = look != 0 ? static_cast<std::size_t>(std::countr_zero(look)) : 16;
        if (next > lane) {
            std::memcpy(writer.out, lowered + lane, sizeof(Bytes));
            writer.out += next - lane;
            writer.length += next - lane;
            writer.run = (blank >> (next - 1)) & 1u ? Class::Space : Class::Other;
        }
        if (next == sizeof(Bytes) || (stop >> next) & 1u) return next - first;
        const Class kind = (digit >> next) & 1u ? Class::Digit : Class::Space;
        if ((marked >> next) & 1u) writer.take(kind, nullptr, 0);
        writer.run = kind;
        // The marked or skipped byte, and the rest of its run.
        lane = next + 1 + static_cast<std::size_t>(std::countr_one(skipped >> (next + 1)));
        look &= ~0u << lane;
    }
}

// The fingerprint of `text` into `fp`, whose buffer is reused from message to message: trimmed,
// lower-cased, each run of decimal digits (of any script) made "<N>" and each run of white space
// one blank; digit and space classes are the interpreter's own, as its regular expressions use
// them. A-Z is lower-cased here, so ASCII text is taken as it is; other text must come already
// lower-cased, and with `ascii_only` the function returns false at its first non-ASCII byte.
bool fingerprint_of(std::string_view raw, Fingerprint& fp, bool ascii_only) {
    const std::string_view text = kit::strip_text(raw);
    // "<N>" for a one-digit run is the most a code point can grow to.
    Writer writer{fp.start(3 * text.size() + 2 * sizeof(Bytes))};
    for (std::size_t at = 0; at < text.size();) {
        if (at > 0 && text.size() > sizeof(Bytes)) {
            while (at + sizeof(Bytes) <= text.size() && take_plain(text, at, writer)) {
                at += sizeof(Bytes);
            }
            if (at == text.size()) break;
            // The last window ends with the text, overlapping what was taken already.
            const std::size_t window = std::min(at, text.size() - sizeof(Bytes));
            at += take_chunk(text, window, at - window, writer);
            if (at == text.size()) break;
            if (static_cast<unsigned char>(text[at]) < 0x80) continue;
        }
        const std::size_t start = at;
        const auto byte = static_cast<unsigned char>(text[at]);
        char32_t c = byte;
        if (byte < 0x80) {
            if (static_cast<unsigned>(byte - 'A') < 26u) c += 0x20;
            ++at;
            const char lowered = static_cast<char>(c);
            writer.take(class_of(c), &lowered, 1);
        } else {
            if (ascii_only) return false;
            c = kit::next_code_point(text, at);
            writer.take(class_of(c), text.data() + start, at - start);
        }
    }
    fp.finish(writer.out, writer.length);
    return true;
}

// The fingerprint of message i: from its content as it is when that is ASCII, else from its
// lower-cased content (computed once per trace).
void fingerprint_message(const kit::Messages& messages, std::size_t i, Fingerprint& fp) {
    if (!fingerprint_of(messages.content(i), fp, true)) {
        fingerprint_of(messages.content_lower(i), fp, false);
    }
}

nb::str fingerprint(nb::object text) {
    kit::require_text(text, "text");
    Fingerprint fp;
    fingerprint_of(kit::lower_text(kit::utf8(text)), fp, false);
    return kit::to_str(fp.text());
}

// Four independent lanes over 32 bytes at a time, so the multiplications overlap; the lanes are
// mixed at the end.
std::uint64_t hash_of(std::string_view text) {
    constexpr std::uint64_t kMultiplier = 0xFF51AFD7ED558CCDULL;
    std::uint64_t lanes[4] = {0x9E3779B97F4A7C15ULL ^ text.size(), 0xC2B2AE3D27D4EB4FULL,
                              0x165667B19E3779F9ULL, 0x27D4EB2F165667C5ULL};
    std::size_t at = 0;
    for (; at + 32 <= text.size(); at += 32) {
        for (std::size_t k = 0; k < 4; ++k) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + at + 8 * k, sizeof word);
            lanes[k] = (lanes[k] ^ word) * kMultiplier;
        }
    }
    for (std::size_t k = 0; at + 8 <= text.size(); at += 8, ++k) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + at, sizeof word);
        lanes[k] = (lanes[k] ^ word) * kMultiplier;
    }
    std::uint64_t tail = 0;
    std::memcpy(&tail, text.data() + at, text.size() - at);
    std::uint64_t hash = (lanes[0] ^ tail) * kMultiplier;
    for (std::size_t k = 1; k < 4; ++k) {
        hash ^= hash >> 32;
        hash = (hash ^ lanes[k] ^ (lanes[k] >> 29)) * kMultiplier;
    }
    return hash ^ (hash >> 32);
}

struct Loop {
    std::vector<std::size_t> occurrences;  // positions of its counted messages, in order
    Fingerprint fp;
};

// Distinct fingerprints, each with an id in order of first sight: an open-addressing table of
// hash tags, small enough to stay in cache. A fingerprint's text is kept only once it is seen
// again, so that the common fingerprint that occurs once costs no copy; until then it is remade
// from its message when a hash matches.
class FingerprintIds {
  public:
    explicit FingerprintIds(const kit::Messages& messages) : messages_(messages), slots_(4096) {}

    // The id of the fingerprint of message `message`, whose hash is `hash`.
    std::size_t id_of(std::uint64_t hash, std::size_t message) {
        const auto tag = static_cast<std::uint32_t>(hash >> 32);
        std::size_t at = home(hash);
        for (; slots_[at].id_after != 0; at = (at + 1) & (slots_.size() - 1)) {
            if (slots_[at].tag != tag) continue;
            const std::size_t id = slots_[at].id_after - 1;
            if (entries_[id].hash != hash) continue;
            // Kept apart from the one remade for the message, so read first.
            const std::string_view seen = text_of(id);
            if (seen == text_of_message(message)) return id;
        }
        entries_.push_back(Entry{hash, message, {}});
        slots_[at] = Slot{tag, static_cast<std::uint32_t>(entries_.size())};
        if (10 * entries_.size() > 7 * slots_.size()) rehash(2 * slots_.size());
        return entries_.size() - 1;
    }

    // Room for `more` fingerprints beyond those seen, made at once rather than by doubling.
    void expect(std::size_t more) {
        std::size_t wanted = slots_.size();
        while (10 * (entries_.size() + more) > 7 * wanted) wanted *= 2;
        if (wanted != slots_.size()) rehash(wanted);
    }

    // A hint: the fingerprint hashed `hash` will be looked up soon.
    void prefetch(std::uint64_t hash) const { kit::prefetch_line(&slots_[home(hash)]); }

  private:
    struct Slot {
        std::uint32_t tag = 0;       // the hash's high half
        std::uint32_t id_after = 0;  // the id plus one; 0 for a free slot
    };
    struct Entry {
        std::uint64_t hash;
        std::size_t message;    // where it was first seen
        std::string_view text;  // its copy, once made
    };

    std::string_view text_of(std::size_t id) {
        Entry& entry = entries_[id];
        if (entry.text.data() == nullptr) {
            const std::string_view remade = text_of_message(entry.message);
            char* copy = static_cast<char*>(arena_.allocate(remade.size() + 1, 1));
            std::memcpy(copy, remade.data(), remade.size());
            entry.text = std::string_view(copy, remade.size());
        }
        return entry.text;
    }

    std::string_view text_of_message(std::size_t message) {
        fingerprint_message(messages_, message, remade_);
        return remade_.text();
    }

    // Where a fingerprint's search starts: from the hash's high half, its tag, so that moving
    // the tags to a larger table reads nothing else.
    std::size_t home(std::uint64_t hash) const { return (hash >> 32) & (slots_.size() - 1); }

    void rehash(std::size_t size) {
        std::vector<Slot> old(size);
        old.swap(slots_);
        for (const Slot& slot : old) {
            if (slot.id_after == 0) continue;
            std::size_t at = slot.tag & (slots_.size() - 1);
            while (slots_[at].id_after != 0) at = (at + 1) & (slots_.size() - 1);
            slots_[at] = slot;
        }
    }

    const kit::Messages& messages_;
    std::pmr::monotonic_buffer_resource arena_;
    std::vector<Slot> slots_;
    std::vector<Entry> entries_;
    Fingerprint remade_;
};

// What is known of a message's fingerprint before the messages are counted in order.
struct Print {
    enum class Known : std::uint8_t {
        Nothing,   // telling needs Python, or the content is not text: counting reads it again
        NotAgent,  // sent by another agent
        Made       // the agent's message: hash and length are set
    };
    std::uint64_t hash = 0;
    std::size_t length = 0;
    Known known = Known::Nothing;
};

// The prints of messages [begin, end), made on several threads without the GIL: reading the
// contents and fingerprinting them is most of the work, and needs no order. Returns how many
// were made.
std::size_t make_prints(const kit::Messages& messages, const kit::NameMatch& is_agent,
                        std::size_t begin, std::size_t end, std::vector<Print>& prints) {
    std::atomic<std::size_t> made = 0;
    kit::each_block(begin, end, [&](std::size_t from, std::size_t to) {
        Fingerprint fp;
        std::size_t made_here = 0;
        for (std::size_t i = from; i < to; ++i) {
            const std::size_t ahead = i + kPrefetchDistance;
            if (ahead < to &&
                is_agent.surely(messages.sender(ahead, kit::SenderRule::FallbackToAgent))) {
                messages.prefetch(ahead);
            }
            Print& print = prints[i - begin];
            const std::optional<bool> agent =
                is_agent.told(messages.sender(i, kit::SenderRule::FallbackToAgent));
            if (agent && !*agent) {
                print = Print{0, 0, Print::Known::NotAgent};
            } else if (agent && messages.content_kind(i) == kit::Value::Kind::Text) {
                fingerprint_message(messages, i, fp);
                print = Print{hash_of(fp.text()), fp.length(), Print::Known::Made};
                ++made_here;
            } else {
                print = Print{};
            }
        }
        made.fetch_add(made_here, std::memory_order_relaxed);
    });
    return made.load();
}

// The first fingerprint of the agent's messages counted more than `max_repeats` times. The
// prints of a stretch of messages are made first, then counted in order; stretches grow, so that
// a loop near the start is found without fingerprinting the whole trace.
std::optional<Loop> find_loop(const kit::Messages& messages, const kit::Value& agent,
                              const kit::BoundInteger& max_repeats,
                              const kit::BoundInteger& min_length) {
    constexpr std::size_t kFirstStretch = 4096;
    constexpr std::size_t kLongestStretch = 65536;
    nb::gil_scoped_release native;
    FingerprintIds ids(messages);
    std::vector<std::size_t> counts;
    std::vector<std::pair<std::size_t, std::size_t>> counted;  // (message, fingerprint id)
    std::vector<Print> prints;
    Fingerprint fp;
    const kit::NameMatch is_agent(messages, agent);
    for (std::size_t begin = 0, stretch = kFirstStretch; begin < messages.size();
         begin += stretch, stretch = std::min(2 * stretch, kLongestStretch)) {
        const std::size_t end = std::min(begin + stretch, messages.size());
        prints.resize(end - begin);
        ids.expect(make_prints(messages, is_agent, begin, end, prints));
        for (std::size_t i = begin; i < end; ++i) {
            if (i + kPrefetchDistance < end) {
                const Print& ahead = prints[i + kPrefetchDistance - begin];
                if (ahead.known == Print::Known::Made) ids.prefetch(ahead.hash);
            }
            Print print = prints[i - begin];
            if (print.known == Print::Known::NotAgent) continue;
            if (print.known == Print::Known::Nothing) {
                if (!is_agent(messages.sender(i, kit::SenderRule::FallbackToAgent))) continue;
                fingerprint_message(messages, i, fp);
                print = Print{hash_of(fp.text()), fp.length(), Print::Known::Made};
            }
            if (static_cast<std::int64_t>(print.length) < min_length.get()) continue;
            const std::size_t id = ids.id_of(print.hash, i);
            if (id == counts.size()) counts.push_back(0);
            counted.emplace_back(i, id);
            if (static_cast<std::int64_t>(++counts[id]) > max_repeats.get()) {
                Loop loop;
                for (const auto& [message, which] : counted) {
                    if (which == id) loop.occurrences.push_back(message);
                }
                fingerprint_message(messages, i, loop.fp);
                return loop;
            }
        }
    }
    return std::nullopt;
}

nb::object loop_found(const kit::Messages& messages, const Loop& loop, const nb::object& agent,
                      const kit::Integer& max_repeats) {
    nb::list evidence;
    for (std::size_t index : loop.occurrences) evidence.append(messages.object(index));
    nb::object turn = messages.turn(loop.occurrences.front());
    const char* ellipsis = loop.fp.length() > kExcerptLength ? "..." : "";
    std::string details =
        "Echo loop detected: '" + kit::utf8(agent) + "' sent structurally identical messages " +
        std::to_string(loop.occurrences.size()) + " times (max allowed: " + max_repeats.text() +
        "). First occurrence at turn " + kit::text_form(turn) + ". Pattern: \"" +
        kit::cut(loop.fp.text(), kExcerptLength) + ellipsis + "\"";
    return kit::make_result(kName, false, details, evidence, turn);
}

nb::object check(nb::object trace, nb::object, nb::object params_object) {
    kit::Params params(params_object, kParameters);
    nb::object agent = params.text("agent");
    kit::Integer max_repeats = params.integer("max_repeats", nb::int_(3));
    kit::Integer min_length = params.integer("min_length", nb::int_(20));
    if (kit::is_blank(agent)) {
        return kit::make_result(kName, true, "No agent specified; check skipped.");
    }
    const kit::Messages messages(trace);
    const std::optional<Loop> loop =
        find_loop(messages, kit::Value::of(agent, false), kit::BoundInteger(max_repeats),
                  kit::BoundInteger(min_length));
    if (loop) return loop_found(messages, *loop, agent, max_repeats);
    return kit::make_result(
        kName, true,
        kit::single_quoted(kit::utf8(agent)) + " showed no structural message repetition.");
}

}  // namespace

KORVALE_MODULE(echo_loop, module) {
    module.doc() = "The echo_loop property checker.";
    kit::import_module(module, "re");
    kit::define_documented(module, "_fingerprint", "(text)",
                           "The structural fingerprint of a message text.", &fingerprint,
                           nb::arg("text").none());
    kit::ClassBuilder builder = kit::checker_class(module, "EchoLoopChecker", kName, kDoc, &check);
    kit::finish_checker(builder);
}
