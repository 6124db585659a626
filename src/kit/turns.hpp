// Event turns, read and compared natively where they are ints within 64 bits
// (Event::turn_number), through Python for any other turn.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>

#include "kit/params.hpp"
#include "kit/views.hpp"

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

// The turn of event i as a number, for checks that count or subtract turns: an int turn read
// natively; any other real number truncated toward zero (through Python, GIL taken); TypeError
// naming the event turn for anything else, None included. Values beyond 64 bits are clamped,
// which no turn can reach. Safe to call with the GIL released.
std::int64_t turn_number(const EventList& events, std::size_t i);

}  // namespace kit
