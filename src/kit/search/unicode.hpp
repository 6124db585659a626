// Python's text rules on UTF-8 held natively, without Python objects, so a checker can judge
// text with the GIL released. UTF-8 here may hold lone surrogates, three bytes each, as
// surrogatepass writes them; every function treats them as the code points they are.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "kit/export.hpp"

namespace kit KIT_EXPORT {

// The code point starting at `at`, which then points past it.
char32_t next_code_point(std::string_view text, std::size_t& at);
// The code point ending at `at`, which then points at its first byte.
char32_t previous_code_point(std::string_view text, std::size_t& at);
void append_code_point(std::string& out, char32_t code);

// str.lower(): full Unicode lower-casing, final sigma included.
std::string lower_text(std::string_view text);

// What a text needs to be lower-cased: whether it is all ASCII and whether it holds A-Z.
struct Letters {
    bool ascii;
    bool upper;
};
Letters letters_of(std::string_view text);
// lower_text for text known to be ASCII.
std::string lower_ascii(std::string_view text);
// The same written to `out`, which has room for text.size() bytes.
void lower_ascii_into(std::string_view text, char* out);

// str.isspace() and str.isdecimal() of one code point (the classes of \s and \d in re). ASCII is
// answered here; beyond it, by tables generated from the building interpreter.
bool is_space_beyond_ascii(char32_t code);
bool is_decimal_beyond_ascii(char32_t code);

// Tab to carriage return, the four separators 0x1C-0x1F, blank.
inline bool is_ascii_space(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1C && c <= 0x1F);
}

inline bool is_space(char32_t code) {
    return code < 0x80 ? is_ascii_space(static_cast<unsigned char>(code))
                       : is_space_beyond_ascii(code);
}

inline bool is_decimal(char32_t code) {
    return code < 0x80 ? (code >= '0' && code <= '9') : is_decimal_beyond_ascii(code);
}

// str.strip() without arguments.
std::string_view strip_text(std::string_view text);

// Whether a lone surrogate starts at `at`.
bool surrogate_at(std::string_view text, std::size_t at);
// "\udXXX" for a surrogate code point, as repr() and json write it.
void append_escaped(std::string& out, char32_t code);
// The text with every lone surrogate written as repr() writes it: for an error text, which
// must stay valid UTF-8.
std::string escape_surrogates(std::string_view text);

// Length in code points.
std::size_t codepoints(std::string_view text);

// The first `count` code points (all of the text when shorter).
std::string cut(std::string_view text, std::size_t count);

}  // namespace kit KIT_EXPORT
