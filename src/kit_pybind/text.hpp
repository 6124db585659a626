// Text rules shared by every module, written once so that each module treats text the way
// Python does: code-point lengths and cuts, full Unicode lower-casing, str() and strip().
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "kit/unicode.hpp"

namespace kit {
namespace py = pybind11;

// The name Python gives the type of `value` ("NoneType", "int", "list").
std::string type_name(py::handle value);

bool is_text(py::handle value);

// Raises TypeError "{what} must be text, got {type}" unless `value` is a str.
void require_text(py::handle value, std::string_view what);

// The same message unless `value` is exactly a str (a subclass is refused too).
void require_exact_text(py::handle value, std::string_view what);

// UTF-8 bytes of a str. Lone surrogates are kept (surrogatepass), so odd text never raises here.
std::string utf8(py::handle text);

// A str from UTF-8 bytes produced by utf8() or by the functions below.
py::str to_str(std::string_view utf8_text);

// str(value), as UTF-8.
std::string text_form(py::handle value);

// repr(value), as UTF-8.
std::string repr_form(py::handle value);

// Full Unicode lower-casing of a str (str.lower), as UTF-8; ASCII text takes a fast path.
// lower(), length() and strip() raise TypeError for a value that is not a str.
std::string lower(py::handle text);

// Length in code points.
std::size_t length(py::handle text);

// str.strip(): Unicode whitespace removed from both ends.
py::str strip(py::handle text);

}  // namespace kit
