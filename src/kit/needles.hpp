// A list parameter of texts looked for inside contents (markers, milestones, keywords): each
// item is lower-cased once, the first time it is tested, so that a wrong item raises where the
// matching reaches it and not before.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kit {
namespace py = pybind11;

class Needles {
  public:
    // `items` is a list or None; `what` names it in errors, e.g. "parameter 'markers'".
    Needles(py::object items, std::string what);

    // Number of items; TypeError naming the parameter when it is None.
    Py_ssize_t size() const;
    py::object item(Py_ssize_t index) const;
    // The item lower-cased; TypeError naming the parameter and position when it is not text.
    const std::string& lowered(Py_ssize_t index);
    // The position of the first item whose lowered text is in `lowered_content`, or -1.
    Py_ssize_t first_in(std::string_view lowered_content);

  private:
    py::object items_;  // a private copy of the list; empty for None
    std::string what_;
    std::vector<std::optional<std::string>> lowered_;
};

}  // namespace kit
