/*
 * Writes values into details texts and messages. A text item gets its quote character and a few
 * escapes from quote_item; list_notation brackets and comma-joins items through join_items, where
 * None stands bare, texts go through quote_item and other objects through repr_form. single_quoted
 * wraps a text with no escaping at all. fixed and two_decimals write decimals with printf's
 * rounding.
 */
#include "kit/bind/format.hpp"

#include <cmath>
#include <cstdio>

#include "kit/bind/text.hpp"

namespace kit {

std::string quote_item(std::string_view utf8_text) {
    const bool has_single = utf8_text.find('\'') != std::string_view::npos;
    const bool has_double = utf8_text.find('"') != std::string_view::npos;
    // Examples: it's becomes "it's"; say "hi" becomes 'say "hi"'; a text holding both kinds keeps
    // single quotes and escapes each single quote. A double quote is never escaped.
    const char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, quote);
    for (char c : utf8_text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\'':
                if (quote == '\'') out += '\\';
                out += c;
                break;
            default:
                out += c;
        }
    }
    out += quote;
    return out;
}

namespace {

// None is checked first, so it is never quoted as text.
std::string item_notation(nb::handle item) {
    if (item.is_none()) return "None";
    if (is_text(item)) return quote_item(utf8(item));
    return repr_form(item);
}

template <typename Items, typename Render>
std::string join_items(const Items& items, Render render) {
    std::string out = "[";
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += ", ";
        first = false;
        out += render(item);
    }
    out += "]";
    return out;
}

}  // namespace

std::string single_quoted(std::string_view utf8_text) {
    std::string out;
    out.reserve(utf8_text.size() + 2);
    out += '\'';
    out += utf8_text;
    out += '\'';
    return out;
}

std::string list_notation(nb::handle items) {
    return join_items(nb::borrow<nb::iterable>(items), item_notation);
}

std::string list_notation(const std::vector<std::string>& utf8_items) {
    return join_items(utf8_items, [](const std::string& item) { return quote_item(item); });
}

std::string fixed(double value, int decimals) {
    // Python prints a NaN without a sign; C would print "-nan" for a negative one.
    if (std::isnan(value)) value = std::fabs(value);
    // The first call only measures, and its count leaves out the terminating NUL. The second call
    // gets size + 1 so that NUL lands in the slot std::string keeps after its characters. Example:
    // fixed(2.675, 2) gives "2.67", as the stored binary value lies just below 2.675.
    const int needed = std::snprintf(nullptr, 0, "%.*f", decimals, value);
    std::string out(static_cast<std::size_t>(needed), '\0');
    std::snprintf(out.data(), out.size() + 1, "%.*f", decimals, value);
    return out;
}

std::string two_decimals(double value) {
    return fixed(value, 2);
}

}  // namespace kit
