// Text rules shared by every module, written once so that each module treats text the way
// Python does: code-point lengths and cuts, full Unicode lower-casing, str() and strip().
#pragma once

#include <nanobind/nanobind.h>
// std::string and std::string_view to and from str, as arguments and results.
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

#include <string>
#include <string_view>

#include "kit/export.hpp"
#include "kit/search/unicode.hpp"

namespace kit KIT_EXPORT {
namespace nb = nanobind;

// The name Python gives the type of `value` ("NoneType", "int", "list").
std::string type_name(nb::handle value);

bool is_text(nb::handle value);

// Raises TypeError "{what} must be text, got {type}" unless `value` is a str.
void require_text(nb::handle value, std::string_view what);

// The same message unless `value` is exactly a str (a subclass is refused too).
void require_exact_text(nb::handle value, std::string_view what);

// The interned str of `name`, kept for the life of the process: for names looked up often.
PyObject* interned(const char* name);

// UTF-8 bytes of a str. Lone surrogates are kept (surrogatepass), so odd text never raises here.
std::string utf8(nb::handle text);

// A str from UTF-8 bytes produced by utf8() or by the functions below.
nb::str to_str(std::string_view utf8_text);

// str(value), as UTF-8.
std::string text_form(nb::handle value);

// repr(value), as UTF-8.
std::string repr_form(nb::handle value);

// Full Unicode lower-casing of a str (str.lower), as UTF-8; ASCII text takes a fast path.
// lower(), length() and strip() raise TypeError for a value that is not a str.
std::string lower(nb::handle text);

// Length in code points.
std::size_t length(nb::handle text);

// str.strip(): Unicode whitespace removed from both ends.
nb::str strip(nb::handle text);

// The contents of a bytes object; TypeError for any other (nanobind's std::string takes only str).
std::string bytes_data(nb::handle bytes);

// os.fsencode(path): the bytes of a path object (str, bytes or os.PathLike), as the system takes
// them.
std::string path_bytes(nb::handle path);

}  // namespace kit KIT_EXPORT
