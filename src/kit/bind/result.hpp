// Building the host's PropertyResult by keyword.
#pragma once

#include <nanobind/nanobind.h>

#include <string_view>

#include "kit/export.hpp"

namespace kit KIT_EXPORT {
namespace nb = nanobind;

// A result without evidence and turn.
nb::object make_result(std::string_view property_name, bool passed, std::string_view details);

// A result with evidence (a list of events) and the turn it points at.
nb::object make_result(std::string_view property_name, bool passed, std::string_view details,
                       nb::list evidence, nb::handle turn);

// A result that points at a turn but carries no evidence.
nb::object make_result_at_turn(std::string_view property_name, bool passed,
                               std::string_view details, nb::handle turn);

}  // namespace kit KIT_EXPORT
