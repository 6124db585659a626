// How values are written inside details texts and messages: list notation and fixed decimals.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>
#include <vector>

#include "kit/export.hpp"

namespace kit KIT_EXPORT {
namespace nb = nanobind;

// One text item of list notation: single quotes, or double quotes when the text holds a single
// quote and no double quote; with both, single quotes and each single quote escaped. A backslash
// is doubled and tab, line feed and carriage return are written \t, \n, \r; nothing else is
// escaped, so every other character stands as it is.
std::string quote_item(std::string_view utf8_text);

// 'text': the text between single quotes as it stands, nothing escaped (how messages name an
// agent).
std::string single_quoted(std::string_view utf8_text);

// "['a', 'b']" for texts; None stands bare and any other value as its repr().
std::string list_notation(nb::handle items);
std::string list_notation(const std::vector<std::string>& utf8_items);

// Fixed-point with the given decimals, the exact binary value rounded half to even (%.Nf).
std::string fixed(double value, int decimals);
std::string two_decimals(double value);

}  // namespace kit KIT_EXPORT
