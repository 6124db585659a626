// Reading parameters by kind. Every checker, fault and the rest read `params` and the entries
// inside it (rules, flows, pairs) with these, so a value of the wrong kind gives the same
// TypeError, naming the key and the type received, everywhere.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kit {
namespace py = pybind11;

// An integer parameter: a Python int, or None passed on unconverted.
class Integer {
  public:
    explicit Integer(py::object value, std::string what)
        : value_(std::move(value)), what_(std::move(what)) {}

    bool is_none() const { return value_.is_none(); }
    // The Python value (int or None), for printing with its text form.
    const py::object& object() const { return value_; }
    // The value for arithmetic and comparisons; None raises TypeError naming the parameter.
    // Values beyond 64 bits are clamped, which no count or turn can reach.
    std::int64_t get() const;
    std::string text() const;

  private:
    py::object value_;
    std::string what_;
};

// An integer parameter for a walk run with the GIL released: its value is read up front; None
// raises the parameter's TypeError (taking the GIL) where the walk first uses it.
class BoundInteger {
  public:
    explicit BoundInteger(const Integer& parameter);
    std::int64_t get() const;

  private:
    const Integer& parameter_;
    std::optional<std::int64_t> value_;
};

// Kinds, applied to a value already read. `what` names it in errors, e.g. "parameter 'agent'".
// integer: int unchanged (bool as 0/1), other real numbers truncated toward zero, None kept.
Integer as_integer(py::handle value, std::string_view what);
// fractional: any real number as a double; None, text and everything else raise TypeError, NaN
// raises ValueError.
double as_fraction(py::handle value, std::string_view what);
// The number unchanged; ValueError naming `what` for NaN, which as a threshold, weight or ratio
// would make every comparison false and so let any score pass.
double refuse_nan(double number, std::string_view what);
// text: str or None. list: exactly list or None. mapping: exactly dict or None.
py::object as_text(py::handle value, std::string_view what);
py::object as_list(py::handle value, std::string_view what);
py::object as_mapping(py::handle value, std::string_view what);
// truth-valued: the value's truth.
bool as_truth(py::handle value);

// mapping.get(key, fallback): a dict is read directly; any other object must offer get().
py::object lookup(py::handle mapping, std::string_view key, py::handle fallback);
// The same with any key object (an agent name read from a message or a parameter).
py::object lookup(py::handle mapping, py::handle key, py::handle fallback);

// A dict (subclasses included) or any other collections.abc.Mapping.
bool is_mapping(py::handle value);

// `item in container`, as Python answers it (for a str, whether it holds `item` as a substring).
bool holds(py::handle container, py::handle item);

// Raises TypeError "{what} must be a mapping, got {type}" unless is_mapping(value).
void require_mapping(py::handle value, std::string_view what);

// Raises TypeError unless `value` is exactly a dict.
void require_plain_dict(py::handle value, std::string_view what);

// Raises TypeError "{what} must be a list, got {type}" unless `value` is exactly a list.
void require_plain_list(py::handle value, std::string_view what);

// The `params` mapping of a check or an apply call, read key by key with a default per key.
class Params {
  public:
    // Raises TypeError unless `params` is exactly a dict (None and dict subclasses included).
    explicit Params(py::handle params);

    bool has(std::string_view key) const;
    py::object get(std::string_view key, py::handle fallback) const;

    Integer integer(std::string_view key, py::handle fallback) const;
    double fraction(std::string_view key, double fallback) const;
    py::object text(std::string_view key, py::handle fallback = py::none()) const;
    py::object list(std::string_view key, py::handle fallback) const;
    py::object mapping(std::string_view key, py::handle fallback) const;
    bool truth(std::string_view key, bool fallback) const;

    const py::dict& dict() const { return params_; }

  private:
    static std::string describe(std::string_view key);
    py::dict params_;
};

// True for None and for empty text: the "missing" test of a mandatory text parameter.
bool is_blank(py::handle text_or_none);

}  // namespace kit
