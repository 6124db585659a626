// Tables behind kit::lower_text, kit::is_space and kit::is_decimal, generated at build time by
// make_case_tables.py from the interpreter that builds korvale, so lower-casing here is that
// interpreter's str.lower, and white space and digits are what its str.isspace and str.isdecimal
// take them for.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kit::case_tables {

// Delta marking a code point whose lower-case form is longer than one code point.
inline constexpr std::int32_t kLonger = 1 << 30;

// Lower-case delta of code point c: kLowerStage2[kLowerStage1[c >> 8]][c & 0xFF].
extern const std::uint16_t kLowerStage1[0x1100];
extern const std::int32_t kLowerStage2[][256];

struct Special {
    char32_t from;
    char32_t to[3];
    std::uint8_t size;
};
extern const Special kSpecials[];
extern const std::size_t kSpecialCount;

// Inclusive ranges of code points, sorted.
struct Range {
    char32_t first;
    char32_t last;
};
extern const Range kCased[];
extern const std::size_t kCasedCount;
extern const Range kCaseIgnorable[];
extern const std::size_t kCaseIgnorableCount;
extern const Range kSpace[];
extern const std::size_t kSpaceCount;
extern const Range kDecimal[];
extern const std::size_t kDecimalCount;

}  // namespace kit::case_tables
