// Comparing event turns. A turn that is an int within 64 bits (Event::turn_number) is compared
// natively, without the GIL; any other turn as Python compares the two objects, which may raise
// Python's own TypeError.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

#include "kit/params.hpp"

namespace kit {
namespace py = pybind11;

// Python's comparison `a op b` (op is Py_LT, Py_GT, Py_GE, ...) as a truth value.
bool compare(py::handle a, int op, py::handle b);

// An integer that turns are compared with (a budget parameter, a turn read as an integer), read
// once so that int turns compare with it natively.
class TurnBound {
  public:
    explicit TurnBound(const Integer& value);

    bool is_none() const { return none_; }
    // `turn op bound`, for a bound that is not None.
    bool compared(std::int64_t turn, int op) const;

  private:
    std::int64_t value_ = 0;
    int beyond_ = 0;  // 1 when the bound is above every 64-bit value, -1 when below
    bool none_ = false;
};

}  // namespace kit
