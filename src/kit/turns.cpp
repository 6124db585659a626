/*
 * Compares turns through Python's rich comparison or natively against a bound read once as a
 * 64-bit value with an overflow direction. turn_number takes a turn from its native row where one
 * is present, and only otherwise takes the GIL and reads it through Python.
 */
#include "kit/turns.hpp"

namespace kit {

bool compare(py::handle a, int op, py::handle b) {
    const int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

TurnBound::TurnBound(const Integer& value) : none_(value.is_none()) {
    if (none_) return;
    int overflow = 0;
    // On overflow this sets `overflow` to +1 or -1 and returns -1, so PyErr_Occurred separates a
    // real failure from a -1 value.
    value_ = PyLong_AsLongLongAndOverflow(value.object().ptr(), &overflow);
    if (value_ == -1 && PyErr_Occurred()) throw py::error_already_set();
    beyond_ = overflow;
}

bool TurnBound::compared(std::int64_t turn, int op) const {
    // The sign of turn minus bound; a bound beyond 64 bits decides it alone, so turn 5 against
    // 2^70 (beyond_ 1) gives -1 and Py_LT is true.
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
        default:
            // Covers Py_GE.
            return order >= 0;
    }
}

std::int64_t turn_number(const EventList& events, std::size_t i) {
    if (const std::optional<std::int64_t> number = events.turn_number(i)) return *number;
    // The GIL is taken only on this path, so callers on threads without it pay nothing for native
    // turns.
    py::gil_scoped_acquire gil;
    return as_integer(events.turn(i), "event turn").get();
}

}  // namespace kit
