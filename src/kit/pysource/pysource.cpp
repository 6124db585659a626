/*
 * Turns UTF-8 text into pieces of Python source. It builds string and f-string literal bodies with
 * unprintable code points escaped, comment text, identifier stems, and a test for names usable as
 * written. Printability follows str.isprintable through Py_UNICODE_ISPRINTABLE.
 */
#include "kit/pysource/pysource.hpp"

#include <cstdio>

#include "kit/bind/keep.hpp"
#include "kit/bind/text.hpp"

namespace kit::pysource {

namespace {

bool printable(char32_t code) {
    return Py_UNICODE_ISPRINTABLE(static_cast<Py_UCS4>(code)) != 0;
}

// Appends `bytes`, or the escape of `code` when Python would not print it.
void printable_or_escape(char32_t code, std::string_view bytes, std::string& out) {
    if (printable(code)) {
        out += bytes;
    } else {
        out += escape_code(code);
    }
}

bool is_identifier_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

std::string escape_code(char32_t code) {
    char buffer[12];
    const char* format = code <= 0xFF ? "\\x%02x" : code <= 0xFFFF ? "\\u%04x" : "\\U%08x";
    std::snprintf(buffer, sizeof buffer, format, static_cast<unsigned>(code));
    return buffer;
}

std::string literal_body(std::string_view text) {
    return escaped_body(text, printable_or_escape);
}

std::string literal(std::string_view text) {
    std::string out(1, '"');
    out += literal_body(text);
    out += '"';
    return out;
}

std::string fstring_body(std::string_view text) {
    std::string out;
    // Braces are doubled after escaping, so "a{b}" becomes "a{{b}}".
    for (char c : literal_body(text)) {
        out += c;
        if (c == '{' || c == '}') out += c;
    }
    return out;
}

std::string comment_text(std::string_view text) {
    std::string out;
    for_each_code_point(text, [&out](char32_t code, std::string_view bytes) {
        printable_or_escape(code, bytes, out);
    });
    return out;
}

std::string identifier_stem(std::string_view text) {
    std::string out;
    bool gap = false;
    for (char c : text) {
        if (!is_identifier_char(c)) {
            gap = true;
            continue;
        }
        // One '_' stands for a run of other bytes, but none is added next to an existing
        // underscore. For example, "--foo bar__" gives "foo_bar". Non-ASCII bytes count as gaps,
        // and the stem may be empty or begin with a digit.
        if (gap && !out.empty() && out.back() != '_' && c != '_') out += '_';
        gap = false;
        out += c;
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    const std::size_t first = out.find_first_not_of('_');
    out.erase(0, first == std::string::npos ? out.size() : first);
    return out;
}

bool is_plain_identifier(nb::handle text) {
    static nb::handle const iskeyword = keep_attribute("keyword", "iskeyword");
    static nb::handle const normalize = keep_attribute("unicodedata", "normalize");
    if (!is_text(text)) return false;
    const int identifier = PyUnicode_IsIdentifier(text.ptr());
    if (identifier < 0) throw nb::python_error();
    if (identifier == 0 || nb::cast<bool>(iskeyword(text))) return false;
    // Python's parser normalizes identifiers with NFKC, so a name that changes under it, such as
    // one holding "ﬁ", would name something else.
    return normalize("NFKC", text).equal(text);
}

bool is_plain_identifier(std::string_view text) {
    return is_plain_identifier(to_str(text));
}

}  // namespace kit::pysource
