/*
 * Turn comparisons for checks: turns and bounds that fit in 64 bits are compared as native
 * integers, and anything wider goes through Python with the GIL taken. TurnBound reads a parameter
 * once. turn_integer reads an event's turn into a TurnInteger. compare, in_window and text_of take
 * the native path when every operand is native, and otherwise rebuild Python ints from the events.
 */
#include "kit/store/turns.hpp"

#include "kit/bind/python_thread.hpp"
#include "kit/bind/text.hpp"

namespace kit {

namespace {

// The turn as a Python int, made again from the event (needs the GIL).
nb::object python_integer(const EventList& events, const TurnInteger& turn) {
    // A wider turn is read again from event `turn.event`, so `events` must be the list it came
    // from.
    if (turn.native) return nb::int_(turn.value);
    return as_integer(events.turn(turn.event), "event turn").object();
}

}  // namespace

bool compare(nb::handle a, int op, nb::handle b) {
    const int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    // -1 means the comparison raised; only 1 counts as true.
    if (result < 0) throw nb::python_error();
    return result == 1;
}

TurnBound::TurnBound(const Integer& value) : parameter_(value), none_(value.is_none()) {
    if (none_) return;
    int overflow = 0;
    value_ = PyLong_AsLongLongAndOverflow(value.object().ptr(), &overflow);
    if (value_ == -1 && PyErr_Occurred()) throw nb::python_error();
    // An overflowing int leaves value_ unused, and beyond_ holds overflow's sign (1 above, -1
    // below).
    beyond_ = overflow;
}

bool TurnBound::compared(std::int64_t turn, int op) const {
    // A bound beyond 64 bits orders opposite its sign: beyond_ = 1 gives -1 for every turn.
    // Otherwise order is the sign of turn - value_, so turn 5 against bound 3 gives 1.
    const int order = beyond_ != 0 ? -beyond_ : (turn > value_) - (turn < value_);
    switch (op) {
        case Py_LT:
            return order < 0;
        case Py_LE:
            return order <= 0;
        case Py_EQ:
            return order == 0;
        case Py_NE:
            return order != 0;
        case Py_GT:
            return order > 0;
        // Any other op is treated as Py_GE.
        default:
            return order >= 0;
    }
}

void TurnBound::require() const {
    if (!none_) return;
    TakeGil gil;
    // For a None parameter, get() raises its TypeError.
    parameter_.get();
}

TurnInteger turn_integer(const EventList& events, std::size_t i) {
    if (const std::optional<std::int64_t> number = events.turn_number(i)) return {i, *number, true};
    TakeGil gil;
    const Integer integer = as_integer(events.turn(i), "event turn");
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(integer.object().ptr(), &overflow);
    // The value 0 is unused; python_integer reads the turn from the event again.
    if (overflow != 0) return {i, 0, false};
    if (value == -1 && PyErr_Occurred()) throw nb::python_error();
    return {i, value, true};
}

bool compare(const EventList& events, const TurnInteger& a, int op, const TurnInteger& b) {
    if (a.native && b.native) {
        switch (op) {
            case Py_LT:
                return a.value < b.value;
            case Py_LE:
                return a.value <= b.value;
            case Py_EQ:
                return a.value == b.value;
            case Py_NE:
                return a.value != b.value;
            case Py_GT:
                return a.value > b.value;
            default:
                return a.value >= b.value;
        }
    }
    TakeGil gil;
    return compare(python_integer(events, a), op, python_integer(events, b));
}

bool in_window(const EventList& events, const TurnInteger& turn, const TurnInteger& from,
               const TurnBound& window) {
    // Checked before require(), so a None window raises only for turns after `from`.
    if (!compare(events, turn, Py_GT, from)) return false;
    window.require();
    if (turn.native && from.native && window.is_native()) {
        // Wide arithmetic: a window or turn near the 64-bit limit must not overflow.
        return static_cast<__int128>(turn.value) <=
               static_cast<__int128>(from.value) + window.value();
    }
    TakeGil gil;
    nb::object last = python_integer(events, from) + window.object();
    return compare(python_integer(events, turn), Py_LE, last);
}

std::string text_of(const EventList& events, const TurnInteger& turn) {
    if (turn.native) return std::to_string(turn.value);
    return text_form(python_integer(events, turn));
}

}  // namespace kit
