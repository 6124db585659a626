// Reading parameters by kind. Every checker, fault and the rest read `params` and the entries
// inside it (rules, flows, pairs) with these, so a value of the wrong kind gives the same
// TypeError, naming the key and the type received, everywhere.
// Each checker and fault declares its parameter keys once, as a table (Parameter): its class's
// docstring lists them from it and its PARAMETER_KEYS holds them, and its Params reads them.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <limits>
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

// What a parameter's value must be, as the checker or fault reads it (the kinds above).
enum class Kind : std::uint8_t { integer, fraction, text, list, mapping, truth, any };

// What each item of a list parameter must be.
enum class Items : std::uint8_t { any, text, mapping };

// A parameter's default: what a missing key reads as.
struct Default {
    enum class Is : std::uint8_t {
        none,           // None, not documented
        null,           // None, documented as such
        integer,        // `integer`
        fraction,       // `fraction`
        text,           // `text`
        truth,          // `integer` != 0
        empty_list,     // a new empty list
        empty_mapping,  // a new empty dict
        texts,          // a new list of `texts`
        field,          // the scenario's field named `text`
        computed,       // made by the reader; `text` says how, for the documentation
    };
    Is is = Is::none;
    std::int64_t integer = 0;
    double fraction = 0;
    const char* text = nullptr;
    std::span<const char* const> texts = {};
};
constexpr Default null() { return {.is = Default::Is::null}; }
constexpr Default whole(std::int64_t value) { return {.is = Default::Is::integer, .integer = value}; }
constexpr Default fractional(double value) { return {.is = Default::Is::fraction, .fraction = value}; }
constexpr Default word(const char* value) { return {.is = Default::Is::text, .text = value}; }
constexpr Default truth(bool value) { return {.is = Default::Is::truth, .integer = value}; }
constexpr Default empty_list() { return {.is = Default::Is::empty_list}; }
constexpr Default empty_mapping() { return {.is = Default::Is::empty_mapping}; }
// A new list of `values`; a long list is documented by the name of the module constant that
// holds it.
constexpr Default words(std::span<const char* const> values, const char* constant = nullptr) {
    return {.is = Default::Is::texts, .text = constant, .texts = values};
}
constexpr Default scenario_field(const char* field) { return {.is = Default::Is::field, .text = field}; }
constexpr Default computed(const char* how) { return {.is = Default::Is::computed, .text = how}; }

// Outside its range a value is refused before the first run when the reader would raise on it
// (`refuse`), and otherwise warned about, as a value that judges little or nothing (`warn`).
enum class Beyond : std::uint8_t { warn, refuse };

// The numbers a parameter judges with as documented: from `minimum` (excluded when
// `minimum_open`) to `maximum`; `effect` says what a value outside does.
struct Range {
    double minimum = -std::numeric_limits<double>::infinity();
    double maximum = std::numeric_limits<double>::infinity();
    bool minimum_open = false;
    Beyond beyond = Beyond::warn;
    const char* effect = nullptr;

    bool bounded() const {
        return minimum != -std::numeric_limits<double>::infinity() ||
               maximum != std::numeric_limits<double>::infinity();
    }
};

// One parameter of a checker or fault, e.g.
//     {.key = "max_repeats", .kind = Kind::integer,
//      .doc = "how many times the same fingerprint is allowed before the check fails.",
//      .fallback = whole(3), .range = {.minimum = 1, .effect = "..."}}
// `key` is a key of `params`, or a path into one of its values: "flows[*].from" (the key `from`
// of every entry of the list `flows`), "weights.ack" (the key `ack` of the mapping `weights`);
// a path's parent is declared before it. `doc` says what the value means, its further lines
// without their indentation; the type, "optional" and the default are written from the rest.
// A null doc marks another spelling of the key before it (`also`). `names_agent`: the value is
// an agent's name. `mandatory`: without it the check is skipped. `null_refused`: None makes the
// reader raise (integer and fractional parameters always raise on None where they are used).
struct Parameter {
    const char* key;
    Kind kind;
    const char* doc;
    Default fallback = {};
    Range range = {};
    Items items = Items::any;
    bool names_agent = false;
    bool mandatory = false;
    bool null_refused = false;
    const char* type = nullptr;  // the type as documented, where the kind's own name says too little
};
using ParameterTable = std::span<const Parameter>;

// The `agent` parameter of a checker that judges one agent: its name, without which the check is
// skipped.
constexpr Parameter judged_agent(const char* doc) {
    return {.key = "agent", .kind = Kind::text, .doc = doc, .names_agent = true, .mandatory = true};
}

// The declared default of `key` (a key or a path) as a new Python value; None for a default the
// reader computes or takes from the scenario.
nb::object declared_default(ParameterTable parameters, std::string_view key);

// A checker's or fault's docstring: `before` (its blank line before the section included), the
// heading, one entry per documented parameter (`    key (type, optional): doc Default x.`, the
// doc's further lines and the entries of a path under its parent indented eight spaces more),
// then `after` (from its blank line on, when there is more).
struct ParameterDoc {
    const char* before;
    ParameterTable parameters;
    const char* after = "";
    const char* heading = "params:";

    std::string render() const;
};

// The top-level keys of `parameters`, in order, as a tuple of str: a class's PARAMETER_KEYS.
nb::object parameter_keys(ParameterTable parameters);

// The whole table as a tuple of records (a named tuple per parameter): a class's PARAMETERS,
// which the host reads to check values before a run, to warn about keys and agent names, and
// to write the reference.
nb::object parameter_records(ParameterTable parameters);

// The `params` mapping of a check or an apply call, read key by key with a default per key.
// Reading a key that `declared` lacks is a mistake in korvale itself: a debug build aborts.
class Params {
  public:
    // Raises TypeError unless `params` is exactly a dict (None and dict subclasses included).
    Params(nb::handle params, ParameterTable declared);

    bool has(std::string_view key) const;
    nb::object get(std::string_view key, nb::handle fallback) const;

    // Each reads `key` with its declared default; integer() also takes the default the
    // reader computed (a scenario field) where the declaration defers to it.
    Integer integer(std::string_view key) const;
    Integer integer(std::string_view key, nb::handle computed_default) const;
    double fraction(std::string_view key) const;
    nb::object text(std::string_view key) const;
    nb::object list(std::string_view key) const;
    nb::object mapping(std::string_view key) const;
    bool truth(std::string_view key) const;
    // The value at `key`, or its declared default.
    nb::object get(std::string_view key) const;

    const nb::dict& dict() const { return params_; }

  private:
    static std::string describe(std::string_view key);
    // Aborts, in a debug build, unless `key` is declared.
    void check_declared(std::string_view key) const;
    nb::object fallback(std::string_view key) const;
    nb::dict params_;
    ParameterTable declared_;
};

// True for None and for empty text: the "missing" test of a mandatory text parameter.
bool is_blank(nb::handle text_or_none);

}  // namespace kit KIT_EXPORT
