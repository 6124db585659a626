// Event turns, read and compared natively where they are ints within 64 bits
// (Event::turn_number), through Python for any other turn.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "kit/bind/params.hpp"
#include "kit/export.hpp"
#include "kit/store/views.hpp"

namespace kit KIT_EXPORT {
namespace nb = nanobind;

// Python's comparison `a op b` (op is Py_LT, Py_GT, Py_GE, ...) as a truth value.
bool compare(nb::handle a, int op, nb::handle b);

// An integer that turns are compared with (a budget parameter, a turn read as an integer), read
// once so that int turns compare with it natively. `value` must outlive the bound.
class TurnBound {
  public:
    explicit TurnBound(const Integer& value);

    bool is_none() const { return none_; }
    // `turn op bound`, for a bound that is not None.
    bool compared(std::int64_t turn, int op) const;
    // Raises the parameter's TypeError when it is None (GIL taken here).
    void require() const;
    // Whether the bound is within 64 bits (not None), and then its value.
    bool is_native() const { return !none_ && beyond_ == 0; }
    std::int64_t value() const { return value_; }
    // The bound as a Python int (needs the GIL).
    const nb::object& object() const { return parameter_.object(); }

  private:
    const Integer& parameter_;
    std::int64_t value_ = 0;
    int beyond_ = 0;  // 1 when the bound is above every 64-bit value, -1 when below
    bool none_ = false;
};

// The turn of an event as a number, for checks that count or subtract turns: an int turn as it
// is, any other real number truncated toward zero; TypeError naming the event turn for anything
// else, None included. Held natively within 64 bits; beyond them the integer is made again
// through Python wherever it is compared or shown, so every turn counts exactly.
struct TurnInteger {
    std::size_t event;   // the event's index in its list
    std::int64_t value;  // when native
    bool native;
};

// The turn of event i as an integer. Safe to call with the GIL released (taken where needed).
TurnInteger turn_integer(const EventList& events, std::size_t i);
// `a op b`, exactly; through Python (GIL taken) only where one of them is beyond 64 bits.
bool compare(const EventList& events, const TurnInteger& a, int op, const TurnInteger& b);
// Whether `from < turn <= from + window`, exactly. A None window raises its TypeError once
// `turn > from`. Safe to call with the GIL released.
bool in_window(const EventList& events, const TurnInteger& turn, const TurnInteger& from,
               const TurnBound& window);
// Its decimal digits (needs the GIL).
std::string text_of(const EventList& events, const TurnInteger& turn);

}  // namespace kit KIT_EXPORT
