/*
 * Reads, lower-cases, trims, escapes, counts and cuts UTF-8 text one code point at a time.
 * next_code_point and previous_code_point move a byte offset across one code point and underlie
 * the rest. lower_text copies the leading ASCII bytes directly, then decodes each other code point
 * and maps it through two-stage delta tables, with a list for results longer than one code point
 * and capital sigma chosen by its neighbours. The sorted range tables of case_tables answer the
 * cased, case-ignorable, space and decimal classes by binary search.
 */
#include "kit/search/unicode.hpp"

#include <algorithm>

#include "kit/search/case_tables.hpp"

namespace kit {

namespace {

// Continuation bytes have the form 10xxxxxx (0x80 to 0xBF); every other byte starts a code point,
// which codepoints and cut rely on.
bool is_continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// Ranges must be sorted by first and not overlap: upper_bound finds the first range starting past
// code, so only the one before it can hold it. With ranges [0x41,0x5A] and [0x61,0x7A], 0x62 falls
// in the second, 0x5B is past the first's last, and 0x20 has no range before it.
bool in_ranges(char32_t code, const case_tables::Range* ranges, std::size_t count) {
    const case_tables::Range* end = ranges + count;
    const case_tables::Range* found = std::upper_bound(
        ranges, end, code, [](char32_t c, const case_tables::Range& r) { return c < r.first; });
    return found != ranges && code <= (found - 1)->last;
}

bool is_cased(char32_t code) {
    return in_ranges(code, case_tables::kCased, case_tables::kCasedCount);
}

bool is_case_ignorable(char32_t code) {
    return in_ranges(code, case_tables::kCaseIgnorable, case_tables::kCaseIgnorableCount);
}

// Capital sigma at [start, end) is final when a cased letter comes before it and none after
// it, case-ignorable code points skipped both ways.
bool final_sigma(std::string_view text, std::size_t start, std::size_t end) {
    char32_t code = 0;
    bool found = false;
    // Walks back over case-ignorable code points; reaching the start of the text without another
    // code point means no letter precedes, so the sigma is not final.
    while (start > 0) {
        code = previous_code_point(text, start);
        if (!is_case_ignorable(code)) {
            found = true;
            break;
        }
    }
    if (!found || !is_cased(code)) return false;
    // The first code point after the sigma that is not case-ignorable decides; reaching the end
    // means nothing cased follows. So in "ΟΔΟΣ" the sigma is final, and in "ΣΑ" it is not.
    while (end < text.size()) {
        code = next_code_point(text, end);
        if (!is_case_ignorable(code)) return !is_cased(code);
    }
    return true;
}

void append_lower(std::string& out, char32_t code) {
    // The high bits pick a block in stage 1 and the low byte an entry in it; an entry of 32 turns
    // code 0x41 into 0x61.
    const std::int32_t delta =
        case_tables::kLowerStage2[case_tables::kLowerStage1[code >> 8]][code & 0xFF];
    if (delta != case_tables::kLonger) {
        append_code_point(out, static_cast<char32_t>(static_cast<std::int32_t>(code) + delta));
        return;
    }
    // kLonger marks code points whose lower case is several code points; their sequences are found
    // by a linear scan of kSpecials.
    for (std::size_t i = 0; i < case_tables::kSpecialCount; ++i) {
        const case_tables::Special& special = case_tables::kSpecials[i];
        if (special.from != code) continue;
        for (std::size_t k = 0; k < special.size; ++k) append_code_point(out, special.to[k]);
        return;
    }
}

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

// Length of the leading run of bytes below 0x80: "abé" gives 2.
std::size_t ascii_prefix(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
    return i;
}

}  // namespace

char32_t next_code_point(std::string_view text, std::size_t& at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    // Size comes from the lead byte alone: below 0xE0 two bytes, below 0xF0 three, else four. For
    // C3 A9, 0xC3 & 0x1F = 0x03 and (0x03 << 6) | 0x29 = 0xE9. Precondition: at < text.size().
    std::size_t size = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // A sequence cut off by the end of the text is built from the bytes present, so no read goes
    // past the end.
    if (at + size > text.size()) size = text.size() - at;
    char32_t code = size == 1 ? lead : lead & (0x7F >> size);
    for (std::size_t k = 1; k < size; ++k) code = (code << 6) | (byte(at + k) & 0x3F);
    at += size;
    return code;
}

// Steps back over at most three continuation bytes and no further than index 0, then decodes
// forward. In "aé" with at = 3, start moves from 2 to 1 and the result is 0xE9. Precondition: at >
// 0.
char32_t previous_code_point(std::string_view text, std::size_t& at) {
    std::size_t start = at - 1;
    while (start > 0 && at - start < 4 && is_continuation(static_cast<unsigned char>(text[start])))
        --start;
    std::size_t cursor = start;
    const char32_t code = next_code_point(text, cursor);
    at = start;
    return code;
}

// Surrogates are encoded like any other code point, as three bytes. For 0x3C2: 0xC0 | 0x0F = 0xCF,
// then 0x80 | 0x02 = 0x82.
void append_code_point(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

Letters letters_of(std::string_view text) {
    // Reductions without early exit, which the compiler turns into vector code.
    unsigned char high = 0;
    unsigned char upper = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        high |= byte;
        // Subtracting 'A' in an unsigned byte wraps bytes below 'A' to large values, so only 0x41
        // to 0x5A count: '@' gives 0xFF. Empty text gives ascii true, upper false.
        upper |= static_cast<unsigned char>(byte - 'A') < 26;
    }
    return Letters{(high & 0x80) == 0, upper != 0};
}

void lower_ascii_into(std::string_view text, char* out) {
    const char* __restrict in = text.data();
    char* __restrict to = out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(in[i]);
        // Adds 32 to A-Z only: 0x41 becomes 0x61; every other byte, non-ASCII ones included, is
        // copied. __restrict requires that text and out do not overlap.
        to[i] = static_cast<char>(byte + ((static_cast<unsigned char>(byte - 'A') < 26) << 5));
    }
}

std::string lower_ascii(std::string_view text) {
    std::string out(text.size(), '\0');
    lower_ascii_into(text, out.data());
    return out;
}

std::string lower_text(std::string_view text) {
    const std::size_t ascii = ascii_prefix(text);
    std::string out(ascii, '\0');
    std::transform(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(ascii), out.begin(),
                   ascii_lower);
    // All-ASCII text ends here; the reserve below only leaves room for lower-case forms that take
    // more bytes.
    if (ascii == text.size()) return out;
    out.reserve(text.size() + text.size() / 8);
    std::size_t at = ascii;
    while (at < text.size()) {
        const char c = text[at];
        if (static_cast<unsigned char>(c) < 0x80) {
            out += ascii_lower(c);
            ++at;
            continue;
        }
        const std::size_t start = at;
        const char32_t code = next_code_point(text, at);
        // Capital sigma needs its neighbours; start and at bound its bytes for final_sigma, giving
        // 0x3C2 or 0x3C3.
        if (code == 0x3A3) {
            append_code_point(out, final_sigma(text, start, at) ? 0x3C2 : 0x3C3);
        } else {
            append_lower(out, code);
        }
    }
    return out;
}

bool is_space_beyond_ascii(char32_t code) {
    return in_ranges(code, case_tables::kSpace, case_tables::kSpaceCount);
}

bool is_decimal_beyond_ascii(char32_t code) {
    return in_ranges(code, case_tables::kDecimal, case_tables::kDecimalCount);
}

// Returns a view into text, not a copy; an all-space text gives an empty view. Bytes beyond ASCII
// are decoded whole so that multi-byte spaces are trimmed too.
std::string_view strip_text(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end) {
        const auto c = static_cast<unsigned char>(text[begin]);
        if (c < 0x80) {
            if (!is_ascii_space(c)) break;
            ++begin;
            continue;
        }
        std::size_t next = begin;
        if (!is_space(next_code_point(text, next))) break;
        begin = next;
    }
    while (end > begin) {
        const auto c = static_cast<unsigned char>(text[end - 1]);
        if (c < 0x80) {
            if (!is_ascii_space(c)) break;
            --end;
            continue;
        }
        std::size_t previous = end;
        if (!is_space(previous_code_point(text, previous))) break;
        end = previous;
    }
    return text.substr(begin, end - begin);
}

bool surrogate_at(std::string_view text, std::size_t at) {
    // A surrogate is ED followed by A0 to BF, so D800 to DFFF; ED 80 to 9F start ordinary code
    // points. All three bytes must be present.
    return at + 2 < text.size() && static_cast<unsigned char>(text[at]) == 0xED &&
           (static_cast<unsigned char>(text[at + 1]) & 0xE0) == 0xA0;
}

void append_escaped(std::string& out, char32_t code) {
    static const char hex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(code >> shift) & 0xF];
}

std::string escape_surrogates(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        if (surrogate_at(text, at)) {
            // next_code_point moves at past all three bytes; each surrogate grows the text by
            // three bytes beyond the reserve.
            append_escaped(out, next_code_point(text, at));
        } else {
            out += text[at++];
        }
    }
    return out;
}

std::size_t codepoints(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return !is_continuation(static_cast<unsigned char>(c));
    }));
}

// The cut ends at the first byte of the code point numbered count from 0. For "aéb" and count 2,
// 'a' and C3 are counted, A9 skipped, and at 'b' the result is "aé"; count 0 gives "".
std::string cut(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_continuation(static_cast<unsigned char>(text[i]))) continue;
        if (seen == count) return std::string(text.substr(0, i));
        ++seen;
    }
    return std::string(text);
}

}  // namespace kit
