// Reading parameters by kind. Every checker, fault and the rest read `params` and the entries
// inside it (rules, flows, pairs) with these, so a value of the wrong kind gives the same
// TypeError, naming the key and the type received, everywhere.
// Each checker and fault declares its parameter keys once, as a table (Parameter): its class's
// docstring lists them from it and its PARAMETER_KEYS holds them, and its Params reads them.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kit/export.hpp"

namespace kit KIT_EXPORT {
namespace nb = nanobind;

// An integer parameter: a Python int, or None passed on unconverted.
class Integer {
  public:
    explicit Integer(nb::object value, std::string what)
        : value_(std::move(value)), what_(std::move(what)) {}

    bool is_none() const { return value_.is_none(); }
    // The Python value (int or None), for printing with its text form.
    const nb::object& object() const { return value_; }
    // The value for arithmetic and comparisons; None raises TypeError naming the parameter.
    // Values beyond 64 bits are clamped, which no count or turn can reach.
    std::int64_t get() const;
    std::string text() const;

  private:
    nb::object value_;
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
Integer as_integer(nb::handle value, std::string_view what);
// fractional: any real number as a double; None, text and everything else raise TypeError, NaN
// raises ValueError.
double as_fraction(nb::handle value, std::string_view what);
// The number unchanged; ValueError naming `what` for NaN, which as a threshold, weight or ratio
// would make every comparison false and so let any score pass.
double refuse_nan(double number, std::string_view what);
// text: str or None. list: exactly list or None. mapping: exactly dict or None.
nb::object as_text(nb::handle value, std::string_view what);
nb::object as_list(nb::handle value, std::string_view what);
nb::object as_mapping(nb::handle value, std::string_view what);
// truth-valued: the value's truth.
bool as_truth(nb::handle value);

// mapping.get(key, fallback): a dict is read directly; any other object must offer get().
nb::object lookup(nb::handle mapping, std::string_view key, nb::handle fallback);
// The same with any key object (an agent name read from a message or a parameter).
nb::object lookup(nb::handle mapping, nb::handle key, nb::handle fallback);

// A dict (subclasses included) or any other collections.abc.Mapping.
bool is_mapping(nb::handle value);

// `item in container`, as Python answers it (for a str, whether it holds `item` as a substring).
bool holds(nb::handle container, nb::handle item);

// Raises TypeError "{what} must be a mapping, got {type}" unless is_mapping(value).
void require_mapping(nb::handle value, std::string_view what);

// Raises TypeError unless `value` is exactly a dict.
void require_plain_dict(nb::handle value, std::string_view what);

// Raises TypeError "{what} must be a list, got {type}" unless `value` is exactly a list.
void require_plain_list(nb::handle value, std::string_view what);

// One parameter key of a checker or fault, e.g.
//     {"max_repeats", "(int, optional): how many times the same fingerprint is allowed\n"
//                     "before the check fails. Default 3."}
// `doc` is what follows the key in the docstring, its further lines without their indentation;
// null for a key that another key's entry documents (another spelling of it).
struct Parameter {
    const char* key;
    const char* doc;
};
using ParameterTable = std::span<const Parameter>;

// A checker's or fault's docstring: `before` (its blank line before the section included), the
// heading, one entry per documented parameter (`    key doc`, the doc's further lines indented
// eight spaces), then `after` (from its blank line on, when there is more).
struct ParameterDoc {
    const char* before;
    ParameterTable parameters;
    const char* after = "";
    const char* heading = "params:";

    std::string render() const;
};

// The keys of `parameters`, in order, as a tuple of str: a class's PARAMETER_KEYS.
nb::object parameter_keys(ParameterTable parameters);

// The `params` mapping of a check or an apply call, read key by key with a default per key.
// Reading a key that `declared` lacks is a mistake in korvale itself: a debug build aborts.
class Params {
  public:
    // Raises TypeError unless `params` is exactly a dict (None and dict subclasses included).
    Params(nb::handle params, ParameterTable declared);

    bool has(std::string_view key) const;
    nb::object get(std::string_view key, nb::handle fallback) const;

    Integer integer(std::string_view key, nb::handle fallback) const;
    double fraction(std::string_view key, double fallback) const;
    nb::object text(std::string_view key, nb::handle fallback = nb::none()) const;
    nb::object list(std::string_view key, nb::handle fallback) const;
    nb::object mapping(std::string_view key, nb::handle fallback) const;
    bool truth(std::string_view key, bool fallback) const;

    const nb::dict& dict() const { return params_; }

  private:
    static std::string describe(std::string_view key);
    // Aborts, in a debug build, unless `key` is declared.
    void check_declared(std::string_view key) const;
    nb::dict params_;
    ParameterTable declared_;
};

// True for None and for empty text: the "missing" test of a mandatory text parameter.
bool is_blank(nb::handle text_or_none);

}  // namespace kit KIT_EXPORT
