// Outside text written into generated files: UTF-8 walked by code point, Python string literals
// that read back exactly, comment text that stays on its line, and identifiers derived from
// names. A scanned name is project text; it reaches generated code only through these.
#pragma once

#include <nanobind/nanobind.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>

#include "kit/export.hpp"
#include "kit/search/unicode.hpp"

namespace kit KIT_EXPORT {
namespace nb = nanobind;

namespace pysource {

// Calls `visit(code, bytes)` for each UTF-8 sequence of `text`, lone surrogates included (as
// kit::utf8 keeps them).
template <typename Visit>
void for_each_code_point(std::string_view text, Visit visit) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t start = at;
        const char32_t code = next_code_point(text, at);
        visit(code, text.substr(start, at - start));
    }
}

// The inside of a double-quoted literal in a notation with C's escapes (Python, YAML): backslash,
// double quote, line feed, carriage return and tab escaped, every other code point written by
// `other(code, bytes, out)`.
template <typename Other>
std::string escaped_body(std::string_view text, Other other) {
    std::string out;
    for_each_code_point(text, [&](char32_t code, std::string_view bytes) {
        switch (code) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                other(code, bytes, out);
        }
    });
    return out;
}

// "\xNN", "\uNNNN" or "\UNNNNNNNN": the escape Python writes for the code point.
std::string escape_code(char32_t code);

// The inside of a double-quoted Python literal that reads back as `text`: backslash and double
// quote escaped, and every character Python would not print as it is (line breaks, other
// controls, line and paragraph separators, lone surrogates) written as its escape.
std::string literal_body(std::string_view text);

// The literal itself, quotes included.
std::string literal(std::string_view text);

// literal_body with every brace doubled: the fixed part of an f-string.
std::string fstring_body(std::string_view text);

// Text for a comment: every character Python would not print written as its escape, so that the
// comment keeps to its line and the file stays valid UTF-8.
std::string comment_text(std::string_view text);

// The ASCII letters, digits and underscores of `text`, every other run of characters as one
// underscore, with no underscore at either end; empty when nothing is left.
std::string identifier_stem(std::string_view text);

// A name that Python code can use as written: str.isidentifier(), no keyword, and unchanged by
// the NFKC normalisation the parser applies to identifiers.
bool is_plain_identifier(nb::handle text);
bool is_plain_identifier(std::string_view text);

// The names already used in one generated file.
class NameSet {
  public:
    bool taken(const std::string& name) const { return names_.count(name) > 0; }
    void reserve(const std::string& name) { names_.insert(name); }

    // `base` when it is free, else the first free of base_2, base_3, ... that `also_taken`
    // (when given) does not refuse; the name returned is taken from then on.
    template <typename Refuse>
    std::string claim(const std::string& base, Refuse also_taken) {
        std::string name = base;
        for (int suffix = 2; taken(name) || (name != base && also_taken(name)); ++suffix) {
            name = base + "_" + std::to_string(suffix);
        }
        reserve(name);
        return name;
    }
    std::string claim(const std::string& base) {
        return claim(base, [](const std::string&) { return false; });
    }

  private:
    std::unordered_set<std::string> names_;
};

}  // namespace pysource
}  // namespace kit KIT_EXPORT
