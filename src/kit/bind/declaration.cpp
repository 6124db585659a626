// What the parameter tables declare, turned into what others read: the docstring section,
// PARAMETER_KEYS, PARAMETERS records and the defaults a Params reads.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kit/bind/keep.hpp"
#include "kit/bind/params.hpp"
#include "kit/bind/text.hpp"

namespace kit {

namespace {

// Entries past this width put their default on a line of its own.
constexpr std::size_t kDocWidth = 92;
// Longer lists of default texts are named by their constant, not spelt out.
constexpr std::size_t kListedTexts = 6;

// Marks keys that describe each entry of a list, as in "flows[*].from"; parameter_keys leaves any
// key holding it out.
constexpr std::string_view kEachEntry = "[*]";

// "flows[*].from" -> 1, "weights.ack" -> 1, "agent" -> 0.
std::size_t depth_of(std::string_view key) {
    std::size_t depth = 0;
    for (char c : key) depth += c == '.';
    return depth;
}

// "flows[*].from" gives "from"; a key with no dot is returned whole, so top-level entries are
// named by their full key.
std::string_view last_step(std::string_view key) {
    const std::size_t dot = key.rfind('.');
    return dot == std::string_view::npos ? key : key.substr(dot + 1);
}

// These names fill the record's kind and items fields. The trailing returns cover a value outside
// the listed enumerators.
const char* kind_name(Kind kind) {
    switch (kind) {
        case Kind::integer: return "integer";
        case Kind::fraction: return "fraction";
        case Kind::text: return "text";
        case Kind::list: return "list";
        case Kind::mapping: return "mapping";
        case Kind::truth: return "truth";
        case Kind::any: return "any";
    }
    return "any";
}

const char* items_name(Items items) {
    switch (items) {
        case Items::text: return "text";
        case Items::mapping: return "mapping";
        case Items::any: return "any";
    }
    return "any";
}

// A type text given in the table wins over the one derived from kind. Lists name their items only
// when items is text or mapping.
std::string documented_type(const Parameter& parameter) {
    if (parameter.type != nullptr) return parameter.type;
    switch (parameter.kind) {
        case Kind::integer: return "int";
        case Kind::fraction: return "float";
        case Kind::text: return "str";
        case Kind::truth: return "bool";
        case Kind::mapping: return "dict";
        case Kind::any: return "any";
        case Kind::list:
            if (parameter.items == Items::text) return "list of str";
            if (parameter.items == Items::mapping) return "list of mappings";
            return "list";
    }
    return "any";
}

// 0.8 -> "0.8", 1.0 -> "1.0".
std::string number_text(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.15g", value);
    std::string text = buffer;
    if (text.find_first_of(".en") == std::string::npos) text += ".0";
    return text;
}

std::string quoted(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

// The default as the reference shows it: 3, 0.8, "any", the scenario's turns.
std::string default_text(const Default& fallback) {
    // A none, empty-list or empty-mapping default, and an empty text, give "", so default_sentence
    // then adds no sentence. Truth is read from the integer field.
    switch (fallback.is) {
        case Default::Is::none: return "";
        case Default::Is::null: return "None";
        case Default::Is::integer: return std::to_string(fallback.integer);
        case Default::Is::fraction: return number_text(fallback.fraction);
        case Default::Is::text: return *fallback.text == '\0' ? "" : quoted(fallback.text);
        case Default::Is::truth: return fallback.integer != 0 ? "true" : "false";
        case Default::Is::empty_list:
        case Default::Is::empty_mapping: return "";
        case Default::Is::texts: {
            // A list longer than kListedTexts is named by its constant only when the text field
            // holds that name; otherwise every item is written, however many.
            if (fallback.texts.size() > kListedTexts && fallback.text != nullptr) {
                return std::string("the module's ") + fallback.text;
            }
            std::string listed;
            for (const char* item : fallback.texts) {
                if (!listed.empty()) listed += ", ";
                listed += quoted(item);
            }
            return listed;
        }
        case Default::Is::field: return std::string("the scenario's ") + fallback.text;
        case Default::Is::computed: return fallback.text;
    }
    return "";
}

// Three wordings: a field gives "Defaults to the scenario's turns.", a module constant "Default:
// the module's X.", anything else "Default 3.". The choice rests on the prefix default_text
// writes, so a computed text beginning with "the module's" also takes the colon form.
std::string default_sentence(const Default& fallback) {
    const std::string text = default_text(fallback);
    if (text.empty()) return "";
    if (fallback.is == Default::Is::field) return "Defaults to " + text + ".";
    if (text.starts_with("the module's")) return "Default: " + text + ".";
    return "Default " + text + ".";
}

// "(str, optional, or from_agent)": the other spellings are the undocumented entries after it.
std::string heading_of(ParameterTable parameters, std::size_t index) {
    const Parameter& parameter = parameters[index];
    std::string heading = "(" + documented_type(parameter);
    if (!parameter.mandatory) heading += ", optional";
    // The walk stops at the next documented entry, so only undocumented entries placed right after
    // this one are counted as its other spellings.
    for (std::size_t next = index + 1; next < parameters.size() && parameters[next].doc == nullptr;
         ++next) {
        heading += ", or ";
        heading += parameters[next].key;
    }
    return heading + ")";
}

void append_entry(std::string& out, ParameterTable parameters, std::size_t index) {
    const Parameter& parameter = parameters[index];
    // Four spaces, plus four per dot in the key: "flows[*].from" has depth 1, so an indent of 8,
    // with continuation lines at 12.
    const std::string indent(4 + 4 * depth_of(parameter.key), ' ');
    const std::string more = indent + "    ";
    std::vector<std::string> lines;
    std::string_view doc = parameter.doc;
    // Splits the doc at each line feed. The do-while still yields one line for a doc with no line
    // feed. An empty doc line stays empty, so no line ends in spaces.
    do {
        const std::size_t end = doc.find('\n');
        const std::string_view line = doc.substr(0, end);
        if (lines.empty()) {
            lines.push_back(indent + std::string(last_step(parameter.key)) + " " +
                            heading_of(parameters, index) + ": " + std::string(line));
        } else {
            lines.push_back(line.empty() ? std::string() : more + std::string(line));
        }
        doc = end == std::string_view::npos ? std::string_view() : doc.substr(end + 1);
    } while (!doc.empty());
    const std::string sentence = default_sentence(parameter.fallback);
    if (!sentence.empty()) {
        // The sentence joins the last line when the whole stays within kDocWidth; otherwise it
        // goes on a line of its own at the continuation indent.
        if (lines.back().size() + 1 + sentence.size() <= kDocWidth) {
            lines.back() += " " + sentence;
        } else {
            lines.push_back(more + sentence);
        }
    }
    for (const std::string& line : lines) out += line + "\n";
}

const Parameter* find(ParameterTable parameters, std::string_view key) {
    for (const Parameter& parameter : parameters) {
        if (key == parameter.key) return &parameter;
    }
    return nullptr;
}

// A new list is built on every call, so a caller that changes the default it got leaves later
// calls unaffected.
nb::object new_list_of(std::span<const char* const> texts) {
    nb::list list;
    for (const char* text : texts) list.append(to_str(text));
    return list;
}

// An infinite bound means no limit and becomes None. Integer kinds are truncated through long
// long, so a bound of 3.0 gives the int 3.
nb::object bound(double value, Kind kind) {
    if (std::isinf(value)) return nb::none();
    if (kind == Kind::integer) return nb::int_(static_cast<long long>(value));
    return nb::float_(value);
}

// The namedtuple class is made on the first call and kept for the process. Its field order must
// match the arguments record_of passes.
nb::handle record_type() {
    static nb::handle const type = keep(nb::module_::import_("collections").attr("namedtuple")(
        "Parameter",
        nb::make_tuple("key", "kind", "items", "default", "default_text", "minimum", "maximum",
                       "minimum_open", "beyond", "effect", "names_agent", "mandatory",
                       "null_refused", "doc"),
        nb::arg("module") = "korvale"));
    return type;
}

nb::object text_or_none(const char* text) {
    return text == nullptr ? nb::none() : nb::object(to_str(text));
}

nb::object record_of(const Parameter& parameter) {
    // Builds a one-entry table for declared_default, so the record's default matches what a Params
    // reads. A list default becomes a tuple, so the record holds no mutable list. Any beyond other
    // than refuse is written "warn".
    nb::object fallback = declared_default(ParameterTable(&parameter, 1), parameter.key);
    if (PyList_CheckExact(fallback.ptr())) fallback = nb::tuple(fallback);
    const Range& range = parameter.range;
    return record_type()(
        to_str(parameter.key), kind_name(parameter.kind), items_name(parameter.items), fallback,
        to_str(default_text(parameter.fallback)), bound(range.minimum, parameter.kind),
        bound(range.maximum, parameter.kind), nb::bool_(range.minimum_open),
        range.beyond == Beyond::refuse ? "refuse" : "warn", text_or_none(range.effect),
        nb::bool_(parameter.names_agent), nb::bool_(parameter.mandatory),
        nb::bool_(parameter.null_refused), text_or_none(parameter.doc));
}

}  // namespace

// A key absent from the table aborts debug builds with a message on stderr; other builds return
// None. Field and computed defaults also give None, since the table holds no value for them.
nb::object declared_default(ParameterTable parameters, std::string_view key) {
    const Parameter* parameter = find(parameters, key);
    if (parameter == nullptr) {
#ifndef NDEBUG
        std::fprintf(stderr, "korvale: no declared default for '%.*s'\n",
                     static_cast<int>(key.size()), key.data());
        std::abort();
#endif
        return nb::none();
    }
    const Default& fallback = parameter->fallback;
    switch (fallback.is) {
        case Default::Is::integer: return nb::int_(fallback.integer);
        case Default::Is::fraction: return nb::float_(fallback.fraction);
        case Default::Is::text: return to_str(fallback.text);
        case Default::Is::truth: return nb::bool_(fallback.integer != 0);
        case Default::Is::empty_list: return nb::list();
        case Default::Is::empty_mapping: return nb::dict();
        case Default::Is::texts: return new_list_of(fallback.texts);
        case Default::Is::none:
        case Default::Is::null:
        case Default::Is::field:
        case Default::Is::computed: return nb::none();
    }
    return nb::none();
}

// The heading is followed by a line feed, then each documented entry in table order. Undocumented
// entries show only inside the heading of the entry before them.
std::string ParameterDoc::render() const {
    std::string out = before;
    out += heading;
    out += '\n';
    for (std::size_t index = 0; index < parameters.size(); ++index) {
        if (parameters[index].doc != nullptr) append_entry(out, parameters, index);
    }
    out += after;
    return out;
}

nb::object parameter_keys(ParameterTable parameters) {
    nb::list keys;
    for (const Parameter& parameter : parameters) {
        const std::string_view key = parameter.key;
        // Keeps only top-level keys, those with no dot and no "[*]", in table order, and returns
        // them as a tuple.
        if (key.find('.') == std::string_view::npos && key.find(kEachEntry) == std::string_view::npos) {
            keys.append(to_str(key));
        }
    }
    return nb::tuple(keys);
}

// One record for every entry, including undocumented spellings and nested keys, in table order.
nb::object parameter_records(ParameterTable parameters) {
    nb::list records;
    for (const Parameter& parameter : parameters) records.append(record_of(parameter));
    return nb::tuple(records);
}

}  // namespace kit
