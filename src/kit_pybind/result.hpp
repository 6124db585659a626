// Building the host's PropertyResult by keyword.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

namespace kit {
namespace py = pybind11;

// A result without evidence and turn.
py::object make_result(std::string_view property_name, bool passed, std::string_view details);

// A result with evidence (a list of events) and the turn it points at.
py::object make_result(std::string_view property_name, bool passed, std::string_view details,
                       py::list evidence, py::handle turn);

// A result that points at a turn but carries no evidence.
py::object make_result_at_turn(std::string_view property_name, bool passed,
                               std::string_view details, py::handle turn);

}  // namespace kit
