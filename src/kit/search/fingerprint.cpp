#include "kit/search/fingerprint.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "kit/search/lanes.hpp"
#include "kit/search/unicode.hpp"

namespace kit {

namespace {

enum class Class : std::uint8_t { Other, Digit, Space };

Class class_of(char32_t c) {
    if (is_decimal(c)) return Class::Digit;
    return is_space(c) ? Class::Space : Class::Other;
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
            const std::string_view mark = kind == Class::Digit ? "<N>" : " ";
            std::memcpy(out, mark.data(), mark.size());
            out += mark.size();
            length += mark.size();
        }
        run = kind;
    }
};

// Takes the code point at `at` (A-Z lower-cased) and returns where the next one starts.
std::size_t take_code_point(std::string_view text, std::size_t at, Writer& writer) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
        const char lowered =
            static_cast<char>(byte + ((static_cast<unsigned char>(byte - 'A') < 26) << 5));
        writer.take(class_of(byte), &lowered, 1);
        return at + 1;
    }
    std::size_t next = at;
    const char32_t c = next_code_point(text, next);
    writer.take(class_of(c), text.data() + at, next - at);
    return next;
}

// Sixteen bytes at a time, in GCC's vector extension. Signed, so that a byte beyond ASCII is
// negative and every class below is one or two plain comparisons.
using Bytes = signed char __attribute__((vector_size(16)));

// One bit per lane that is set (all ones), lane 0 the lowest.
unsigned lane_bits(Bytes lanes) {
    std::uint64_t halves[2];
    std::memcpy(halves, &lanes, sizeof halves);
    auto gather = [](std::uint64_t half) {
        return static_cast<unsigned>(((half & 0x8080808080808080ULL) * 0x0002040810204081ULL) >>
                                     56);
    };
    return gather(halves[0]) | (gather(halves[1]) << 8);
}

// Lanes whose byte lies in [low, high] (both short of the signed limits).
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
    Bytes before;  // the byte before each
    std::memcpy(&x, text.data() + at, sizeof x);
    std::memcpy(&before, text.data() + at - 1, sizeof before);
    const Bytes blank = (Bytes)(x == ' ');
    // Below the blank: other white space, controls and bytes beyond ASCII (negative). A blank
    // after white space goes on its run; at the first byte, the writer knows the run (the byte
    // before may end a code point beyond ASCII).
    const Bytes odd = (Bytes)(x < ' ') | within(x, '0', '9') | (blank & ascii_space(before));
    if (any_lane(odd) || (x[0] == ' ' && writer.run == Class::Space)) return false;
    const Bytes lower = x + (within(x, 'A', 'Z') & 0x20);
    std::memcpy(writer.out, &lower, sizeof lower);
    writer.out += sizeof lower;
    writer.length += sizeof lower;
    writer.run = x[sizeof x - 1] == ' ' ? Class::Space : Class::Other;
    return true;
}

// Takes the sixteen bytes from `window` into the fingerprint, from lane `first` on, up to the
// first byte beyond ASCII; returns how many it took. Runs of plain bytes (A-Z lower-cased; a
// single blank is plain too) are copied in bulk; a run of digits or of white space is marked at
// its first byte, and the rest of it skipped.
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

// Takes ASCII bytes from `at` on sixteen at a time, stopping at the text's end or before a
// byte beyond ASCII; returns where it stopped.
std::size_t take_vector(std::string_view text, std::size_t at, Writer& writer) {
    while (at + sizeof(Bytes) <= text.size() && take_plain(text, at, writer)) at += sizeof(Bytes);
    if (at == text.size()) return at;
    // The last window ends with the text, overlapping what was taken already.
    const std::size_t window = std::min(at, text.size() - sizeof(Bytes));
    return at + take_chunk(text, window, at - window, writer);
}

}  // namespace

void Fingerprint::make(std::string_view text, SearchPath path) {
    text = strip_text(text);
    // "<N>" for a one-digit run is the most a code point can grow to; a vector step may write
    // a whole block past the end of what it takes.
    const std::size_t room = 3 * text.size() + 2 * sizeof(Bytes);
    if (buffer_.size() < room) buffer_.resize(room);
    Writer writer{buffer_.data()};
    const bool vector = path == SearchPath::Vector && text.size() > sizeof(Bytes);
    for (std::size_t at = 0; at < text.size();) {
        if (vector && at > 0) {
            at = take_vector(text, at, writer);
            if (at == text.size()) break;
            if (static_cast<unsigned char>(text[at]) < 0x80) continue;
        }
        at = take_code_point(text, at, writer);
    }
    size_ = static_cast<std::size_t>(writer.out - buffer_.data());
    length_ = writer.length;
}

}  // namespace kit
