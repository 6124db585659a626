#include "kit/lower_search.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

#include "kit/unicode.hpp"

namespace kit {

namespace {

// Sixteen bytes at a time, in GCC's portable vector code.
using Bytes = unsigned char __attribute__((vector_size(16)));

Bytes load(const char* at) {
    Bytes x;
    std::memcpy(&x, at, sizeof x);
    return x;
}

Bytes splat(char c) {
    return Bytes{} + static_cast<unsigned char>(c);
}

char folded(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return static_cast<char>(byte + ((static_cast<unsigned char>(byte - 'A') < 26) << 5));
}

// Whether the bytes from `text` are `needle` once folded.
bool folded_equal(const char* text, std::string_view needle) {
    for (std::size_t k = 0; k < needle.size(); ++k) {
        if (folded(text[k]) != needle[k]) return false;
    }
    return true;
}

// Whether a position of one half (eight lanes, 0xFF where a candidate starts) holds the needle.
bool candidate_found(std::uint64_t lanes, const char* text, std::string_view needle) {
    while (lanes != 0) {
        const int lane = std::countr_zero(lanes) / 8;
        if (folded_equal(text + lane, needle)) return true;
        lanes &= ~(std::uint64_t{0xFF} << (8 * lane));
    }
    return false;
}

}  // namespace

bool contains_folded(std::string_view text, std::string_view needle) {
    if (needle.empty()) return true;
    if (needle.size() > text.size()) return false;
    const std::size_t span = needle.size() - 1;
    if (text.size() < span + sizeof(Bytes)) {
        for (std::size_t at = 0; at + needle.size() <= text.size(); ++at) {
            if (folded_equal(text.data() + at, needle)) return true;
        }
        return false;
    }
    // Candidates are the positions whose first and last bytes match once 0x20 is set in both
    // (which takes A-Z to a-z, and lets a few other bytes through), sixteen positions at a time;
    // each candidate is then compared whole. The last sixteen positions are taken as one more
    // chunk, which may overlap the one before.
    const Bytes case_bit = splat(0x20);
    const Bytes first = splat(needle.front()) | case_bit;
    const Bytes last = splat(needle.back()) | case_bit;
    const auto found_from = [&](std::size_t at) {
        const Bytes head = load(text.data() + at) | case_bit;
        const Bytes tail = load(text.data() + at + span) | case_bit;
        const Bytes hits = (Bytes)(head == first) & (Bytes)(tail == last);
        std::uint64_t halves[2];
        std::memcpy(halves, &hits, sizeof halves);
        if ((halves[0] | halves[1]) == 0) return false;
        return candidate_found(halves[0], text.data() + at, needle) ||
               candidate_found(halves[1], text.data() + at + 8, needle);
    };
    const std::size_t final_chunk = text.size() - span - sizeof(Bytes);
    for (std::size_t at = 0; at < final_chunk; at += sizeof(Bytes)) {
        if (found_from(at)) return true;
    }
    return found_from(final_chunk);
}

bool LowerText::contains(std::string_view lowered_term) const {
    return fold_ ? contains_folded(text_, lowered_term) : kit::contains(text_, lowered_term);
}

LowerText lower_content(const Messages& messages, std::size_t i) {
    const std::string_view text = messages.content(i);
    if (letters_of(text).ascii) return LowerText::ascii(text);
    return LowerText::lowered(messages.content_lower(i));
}

}  // namespace kit
