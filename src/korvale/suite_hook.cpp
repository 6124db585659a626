// The pytest plug-in: scenario files become test items; running one loads the agents file beside
// the scenario, runs the simulation engine and fails with every property that did not always
// pass. It stays out of the way of other projects: a YAML file that cannot hold a top-level
// `agents` key is never parsed, and a file that has one but is not a valid scenario is one
// failing item, never a collection error that stops the whole run.

#include <nanobind/eval.h>
#include <nanobind/nanobind.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/bind/errors.hpp"
#include "kit/bind/format.hpp"
#include "kit/bind/items.hpp"
#include "kit/bind/module.hpp"
#include "kit/bind/params.hpp"
#include "kit/bind/pyclass.hpp"
#include "kit/bind/text.hpp"
#include "kit/search/unicode.hpp"

namespace nb = nanobind;

namespace {

const char* const kFailureHeading = "Korvale scenario FAILED:\n";
constexpr Py_ssize_t kDetailsShown = 3;

const char* const kHookDoc =
    "Collect .yaml files that contain an 'agents' key as Korvale test items.";
const char* const kFileDoc =
    "A pytest collector that yields one ScenarioItem per YAML scenario file.";
const char* const kItemDoc = "A single pytest test item representing one Korvale scenario.";
const char* const kErrorDoc = "Raised when one or more property checks fail in a pytest run.";
const char* const kScenarioErrorDoc =
    "A scenario file, or its agents file, that cannot be run; reported in one short message.";
const char* const kReportHookDoc =
    "Shorten the report of a scenario item that pytest could not set up.";
const char* const kLookDoc =
    "Whether YAML text `data` (bytes) can have a top-level 'agents' key; False only when it "
    "cannot.";
const char* const kBrokenItemDoc =
    "The test item of a file with a top-level 'agents' key that is not a valid scenario.";
const char* const kBrokenInitDoc =
    "`problem`, keyword-only, is the short text saying what is wrong with the file.";
const char* const kBrokenRuntestDoc = "Fail with the file's problem.";
const char* const kShortReprDoc = "The problem's text alone: no traceback into korvale.";
const char* const kCollectDoc = "Load the scenario file and yield its one ScenarioItem.";
const char* const kInitDoc =
    "`scenario`, keyword-only, is the item's ScenarioConfig; every "
    "other keyword goes to pytest's Item.";
const char* const kRuntestDoc = "Load agents, run simulation, assert all properties pass.";
const char* const kReprFailureDoc =
    "The failed properties under \"Korvale scenario FAILED:\", or "
    "pytest's own report for any other failure.";
const char* const kReportinfoDoc = "The scenario file, no line number, and \"korvale: {name}\".";
const char* const kLoadAgentsDoc = R"(Execute the agents file as a fresh module and return its
top-level `agents` dict (or None).

Raises:
    ImportError: the file cannot be loaded as a module.
    AttributeError: the file defines no `agents`.
    TypeError: `agents` is neither a dict nor None.
)";

nb::module_ loading() {
    return nb::module_::import_("korvale.loading");
}

// A warning pytest shows in its summary, placed at the scenario file.
void warn_at(const nb::object& scenario_path, const nb::object& text) {
    nb::object warning = loading().attr("KorvaleWarning")(loading().attr("printable")(text));
    nb::module_::import_("warnings")
        .attr("warn_explicit")(warning, loading().attr("KorvaleWarning"), nb::str(scenario_path),
                               1);
}

[[noreturn]] void raise_python(PyObject* type, const std::string& message) {
    PyErr_SetObject(type, kit::to_str(message).ptr());
    throw nb::python_error();
}

bool is_yaml_suffix(const nb::object& file_path) {
    nb::object suffix_object = file_path.attr("suffix");
    const std::string suffix = kit::utf8(nb::str(suffix_object));
    return suffix == ".yaml" || suffix == ".yml";
}

// --- The look before parsing: can this YAML text hold a top-level `agents` key? ---------------
//
// Answered from the bytes, never wrongly "no". A key of a block mapping at the root starts a line
// at the indentation of the root's first line (or, for a file the parser refuses but that is
// still reported, at column 0); a key of a flow mapping at the root follows its `{` or a comma at
// its own depth. At those places a key is looked at: `agents` (plain or quoted), or what may turn
// into it or bring it in from elsewhere (escapes in a double-quoted key, an alias, a merge key
// `<<`, a tag, an explicit `?` key, a key on a later line). Nested keys, values and block scalars
// are passed over unread, so a large data file costs one pass over its lines.

constexpr std::string_view kAgentsKey = "agents";

using Bytes = std::string_view;

unsigned char byte_at(Bytes text, std::size_t at) {
    return static_cast<unsigned char>(text[at]);
}

bool is_blank(unsigned char byte) {
    return byte == ' ' || byte == '\t';
}

// The length of the line break at `at`, as YAML reads breaks (LF, CR and, in UTF-8, NEL, LS and
// PS); 0 where none starts.
std::size_t break_length(Bytes text, std::size_t at) {
    const unsigned char byte = byte_at(text, at);
    if (byte == '\n' || byte == '\r') return 1;
    if (byte == 0xC2) return at + 1 < text.size() && byte_at(text, at + 1) == 0x85 ? 2 : 0;
    if (byte != 0xE2 || at + 2 >= text.size() || byte_at(text, at + 1) != 0x80) return 0;
    const unsigned char last = byte_at(text, at + 2);
    return last == 0xA8 || last == 0xA9 ? 3 : 0;
}

// The bytes a scan stops at to look closer: the first bytes of line breaks, and `more`.
using Stops = std::array<bool, 256>;

constexpr Stops stops_at(std::string_view more) {
    Stops stops{};
    for (unsigned char byte : std::string_view("\n\r\xC2\xE2")) stops[byte] = true;
    for (unsigned char byte : more) stops[byte] = true;
    return stops;
}

constexpr Stops kLineStops = stops_at("");
constexpr Stops kPlainStops = stops_at(" \t,[]{}:?");

std::size_t next_stop(Bytes text, std::size_t at, const Stops& stops) {
    while (at < text.size() && !stops[byte_at(text, at)]) ++at;
    return at;
}

std::size_t line_end(Bytes text, std::size_t from) {
    for (std::size_t at = next_stop(text, from, kLineStops); at < text.size();
         at = next_stop(text, at + 1, kLineStops)) {
        if (break_length(text, at) > 0) return at;
    }
    return text.size();
}

// Where `byte` is next found from `at`, or the end.
std::size_t next_byte(Bytes text, std::size_t at, char byte) {
    if (at >= text.size()) return text.size();
    const void* found = std::memchr(text.data() + at, byte, text.size() - at);
    return found == nullptr ? text.size() : static_cast<const char*>(found) - text.data();
}

// Where lines end, found by memchr when lines break at LF alone, as in most texts.
class LineEnds {
  public:
    explicit LineEnds(Bytes text)
        : text_(text),
          lf_only_(text.find('\r') == Bytes::npos && text.find("\xC2\x85") == Bytes::npos &&
                   text.find("\xE2\x80\xA8") == Bytes::npos &&
                   text.find("\xE2\x80\xA9") == Bytes::npos) {}

    std::size_t from(std::size_t at) const {
        return lf_only_ ? next_byte(text_, at, '\n') : line_end(text_, at);
    }

  private:
    Bytes text_;
    bool lf_only_;
};

std::size_t skip_blanks(Bytes text, std::size_t at, std::size_t end) {
    while (at < end && is_blank(byte_at(text, at))) ++at;
    return at;
}

std::size_t skip_token(Bytes text, std::size_t at, std::size_t end) {
    while (at < end && !is_blank(byte_at(text, at))) ++at;
    return at;
}

// A document marker, `---` or `...` alone or followed by a blank, at the start of `line`.
bool is_marker(Bytes line, Bytes marker) {
    return line.starts_with(marker) &&
           (line.size() == marker.size() || is_blank(byte_at(line, marker.size())));
}

// A text the bytes of which do not spell its characters one by one (UTF-16 or UTF-32, with or
// without a byte order mark): the look cannot read it, the parser decides.
bool is_wide_text(Bytes text) {
    if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF")) return true;
    return text.substr(0, 4).find('\0') != Bytes::npos;
}

// Whether a quoted key opening `rest` may be `agents`: it spells it, holds an escape (a
// backslash in double quotes) or goes on past the line.
bool quoted_may_be_agents(Bytes rest) {
    const char quote = rest[0];
    for (std::size_t at = 1; at < rest.size(); ++at) {
        if (quote == '"' && rest[at] == '\\') return true;
        if (rest[at] != quote) continue;
        if (quote == '\'' && at + 1 < rest.size() && rest[at + 1] == '\'') {
            ++at;  // '' stands for one quote
            continue;
        }
        return rest.substr(1, at - 1) == kAgentsKey;
    }
    return true;
}

// A node property (`&anchor` or `!tag`, up to a blank) that both parsers end where the blank is:
// letters, digits and `-_`, and in a tag also `!./`.
bool is_plain_property(Bytes token) {
    if (token.size() < 2) return false;
    const Bytes more = token[0] == '!' ? "-_!./" : "-_";
    return std::all_of(token.begin() + 1, token.end(), [more](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || more.find(c) != Bytes::npos;
    });
}

// Whether a key starting `line` (which ends where the line ends) may be, or bring in, `agents`.
bool key_may_be_agents(Bytes line) {
    std::size_t at = 0;
    while (at < line.size() && line[at] == '&') {  // anchors: the key follows them
        const std::size_t end = skip_token(line, at, line.size());
        if (!is_plain_property(line.substr(at, end - at))) return true;
        at = skip_blanks(line, end, line.size());
    }
    if (at == line.size()) return false;
    const Bytes rest = line.substr(at);
    switch (rest[0]) {
        case '?':  // an explicit key, which may go on over the next lines
        case '*':  // an alias of a node anchored elsewhere
        case '!':  // a tag, which may make the key a merge key
            return true;
        case '<':
            return rest.starts_with("<<");
        case '"':
        case '\'':
            return quoted_may_be_agents(rest);
        default:
            return rest.starts_with(kAgentsKey) &&
                   (rest.size() == kAgentsKey.size() ||
                    is_blank(byte_at(rest, kAgentsKey.size())) || rest[kAgentsKey.size()] == ':');
    }
}

// Follows a flow mapping at the root, from its `{`, and answers whether a key at its own depth
// may be `agents`. Anything this look does not follow closely (anchors, aliases, tags, explicit
// keys, a text that the two YAML parsers may read differently, a quote or brace left open)
// answers yes.
class FlowRootLook {
  public:
    FlowRootLook(Bytes text, std::size_t open) : text_(text), at_(open + 1) {}

    bool may_hold_agents() {
        while (true) {
            if (!skip_separation()) return true;
            if (at_ == text_.size()) return true;  // never closed
            const char next = text_[at_];
            if (next == '}' || next == ']') {
                ++at_;
                if (--depth_ == 0) return false;
                continue;
            }
            if (next == ',' || next == ':') {
                if (depth_ == 1) key_next_ = next == ',';
                ++at_;
                continue;
            }
            const bool is_key = depth_ == 1 && key_next_;
            if (depth_ == 1) key_next_ = false;
            if (next == '{' || next == '[') {
                ++depth_;
                ++at_;
            } else if (next == '"' || next == '\'') {
                if (quoted_may_be_agents_key(is_key)) return true;
            } else if (starts_plain()) {
                if (plain_may_be_agents_key(is_key)) return true;
            } else {
                return true;
            }
        }
    }

  private:
    // Blanks, line breaks and comments; false at a document marker, which the parsers refuse
    // inside a flow collection.
    bool skip_separation() {
        while (at_ < text_.size()) {
            const unsigned char byte = byte_at(text_, at_);
            if (is_blank(byte)) {
                ++at_;
            } else if (const std::size_t length = break_length(text_, at_)) {
                at_ += length;
                const Bytes line = text_.substr(at_, 4);
                if (is_marker(line, "---") || is_marker(line, "...")) return false;
            } else if (byte == '#') {
                at_ = line_end(text_, at_);
            } else {
                return true;
            }
        }
        return true;
    }

    bool quoted_may_be_agents_key(bool is_key) {
        const char quote = text_[at_];
        const std::size_t start = at_ + 1;
        std::size_t close = next_byte(text_, start, quote);
        while (close < text_.size() && !closes_quote(quote, start, close)) {
            close = next_byte(text_, close + (quote == '\'' ? 2 : 1), quote);
        }
        if (close >= text_.size()) return true;  // never closed
        at_ = close + 1;
        const Bytes content = text_.substr(start, close - start);
        // An escape or a line break may make a key of `agents`.
        return is_key && (content == kAgentsKey || content.find('\\') != Bytes::npos ||
                          line_end(content, 0) != content.size());
    }

    // Whether the quote at `at` closes a quoted scalar opened before `start`: in double quotes,
    // one not escaped by an odd run of backslashes; in single quotes, one not doubled.
    bool closes_quote(char quote, std::size_t start, std::size_t at) const {
        if (quote == '\'') return at + 1 >= text_.size() || text_[at + 1] != '\'';
        std::size_t backslashes = 0;
        while (at - backslashes > start && text_[at - backslashes - 1] == '\\') ++backslashes;
        return backslashes % 2 == 0;
    }

    // What starts a plain scalar in a flow collection: no indicator, or `-` before a non-blank.
    bool starts_plain() const {
        const char first = text_[at_];
        if (first == '-') {
            return at_ + 1 < text_.size() && !is_blank(byte_at(text_, at_ + 1)) &&
                   break_length(text_, at_ + 1) == 0;
        }
        return Bytes("?*&!|>%@`#").find(first) == Bytes::npos;
    }

    // A `:` that ends a plain scalar: before a blank, a line break, a flow indicator or the end.
    bool value_indicator_at(std::size_t at) const {
        if (text_[at] != ':') return false;
        const std::size_t after = at + 1;
        return after == text_.size() || is_blank(byte_at(text_, after)) ||
               break_length(text_, after) > 0 || Bytes(",[]{}").find(text_[after]) != Bytes::npos;
    }

    bool ends_plain(std::size_t at) const {
        return Bytes(",[]{}").find(text_[at]) != Bytes::npos || value_indicator_at(at);
    }

    // Reads a plain scalar as both parsers read one; where they may differ (a `?` inside it, a
    // tab between its words, a `:` before a `?`), answers yes.
    bool plain_may_be_agents_key(bool is_key) {
        const std::size_t start = at_;
        while (true) {
            for (at_ = next_stop(text_, at_, kPlainStops); at_ < text_.size();
                 at_ = next_stop(text_, at_ + 1, kPlainStops)) {
                const unsigned char byte = byte_at(text_, at_);
                if (is_blank(byte) || break_length(text_, at_) > 0 || ends_plain(at_)) break;
                if (byte == '?') return true;
                if (byte == ':' && at_ + 1 < text_.size() && text_[at_ + 1] == '?') return true;
            }
            const std::size_t chunk_end = at_;
            bool tab = false;
            while (at_ < text_.size()) {
                if (is_blank(byte_at(text_, at_))) {
                    tab = tab || text_[at_] == '\t';
                    ++at_;
                } else if (const std::size_t length = break_length(text_, at_)) {
                    at_ += length;
                    const Bytes line = text_.substr(at_, 4);
                    if (is_marker(line, "---") || is_marker(line, "...")) return true;
                } else {
                    break;
                }
            }
            if (at_ == chunk_end || at_ == text_.size() || text_[at_] == '#' || ends_plain(at_)) {
                break;
            }
            if (text_[at_] == '?' || tab) return true;
        }
        const Bytes plain = text_.substr(start);
        return is_key && (plain.starts_with(kAgentsKey) || plain.starts_with("<<"));
    }

    Bytes text_;
    std::size_t at_;
    int depth_ = 1;
    bool key_next_ = true;
};

// What is known of the document being read: whether its root has begun, and the columns where
// the keys of a block mapping there would start.
struct DocumentLook {
    enum class Root { not_yet, block } root = Root::not_yet;
    std::size_t key_columns[2] = {0, 0};
};

class TopLevelLook {
  public:
    explicit TopLevelLook(Bytes text) : text_(text) {}

    bool may_hold_agents() {
        const LineEnds line_ends(text_);
        std::size_t at = text_.starts_with("\xEF\xBB\xBF") ? 3 : 0;
        while (at < text_.size()) {
            const std::size_t end = line_ends.from(at);
            if (line_may_hold(at, end)) return true;
            if (end == text_.size()) break;
            at = end + break_length(text_, end);
        }
        return false;
    }

  private:
    bool line_may_hold(std::size_t start, std::size_t end) {
        const Bytes line = text_.substr(start, end - start);
        if (is_marker(line, "...")) {
            document_ = DocumentLook{};
            return false;
        }
        if (is_marker(line, "---")) {
            document_ = DocumentLook{};
            return root_may_hold(start, skip_blanks(text_, start + 3, end), end);
        }
        // Column 0 always: a file that the parser refuses is reported when such a line shows
        // it was meant as a scenario.
        if (!line.empty() && !is_blank(byte_at(line, 0)) && key_may_be_agents(line)) return true;
        std::size_t indent = 0;
        while (indent < line.size() && line[indent] == ' ') ++indent;
        switch (document_.root) {
            case DocumentLook::Root::not_yet:
                if (indent == 0 && line.starts_with("%")) return false;  // a directive
                return root_may_hold(start, start + indent, end);
            case DocumentLook::Root::block:
                // (A tab where the indentation ends makes both parsers refuse the file.)
                if (indent != document_.key_columns[0] && indent != document_.key_columns[1]) {
                    return false;
                }
                return key_may_be_agents(line.substr(indent));
        }
        return false;
    }

    // The line that may begin the document's root, from `at`, its first non-blank.
    bool root_may_hold(std::size_t line_start, std::size_t at, std::size_t end) {
        at = skip_blanks(text_, at, end);
        if (at == end || text_[at] == '#') return false;
        std::size_t content = at;
        while (content < end && (text_[content] == '&' || text_[content] == '!')) {
            const std::size_t token_end = skip_token(text_, content, end);
            if (!is_plain_property(text_.substr(content, token_end - content))) return true;
            content = skip_blanks(text_, token_end, end);
        }
        // Properties alone: the root follows on a later line.
        if (content == end || text_[content] == '#') return false;
        // Read as a block mapping whatever it is, and as a flow mapping too where it may be one.
        document_.root = DocumentLook::Root::block;
        document_.key_columns[0] = at - line_start;
        document_.key_columns[1] = content - line_start;
        if (key_may_be_agents(text_.substr(at, end - at))) return true;
        return text_[content] == '{' && FlowRootLook(text_, content).may_hold_agents();
    }

    Bytes text_;
    DocumentLook document_;
};

// Whether the YAML text of `data` can have a top-level `agents` key: never "no" for one that
// has. Without the word (or a backslash, which an escape in a quoted key needs), it cannot.
bool may_hold_agents(Bytes data) {
    if (is_wide_text(data)) return true;
    if (data.find(kAgentsKey) == Bytes::npos && data.find('\\') == Bytes::npos) return false;
    return TopLevelLook(data).may_hold_agents();
}

// A line that opens with the key `agents` (bare or quoted): a file meant as a scenario, whose
// problems are reported rather than passed over.
bool shows_agents_line(const nb::bytes& data) {
    nb::object pattern =
        nb::module_::import_("re").attr("compile")(nb::bytes("(?m)^([\"']?)agents\\1[ \t]*:"));
    return !pattern.attr("search")(data).is_none();
}

std::string_view bytes_view(const nb::bytes& data) {
    return {PyBytes_AS_STRING(data.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr()))};
}

enum class Verdict { other, scenario };

// Any ordinary error (no PyYAML, unreadable, bad YAML) means "not a scenario file", unless the
// file shows a top-level `agents:` line: then it is collected, and its item reports the error.
Verdict judge_file(const nb::object& file_path) {
    nb::bytes data;
    try {
        nb::module_::import_("yaml");
        nb::object read = file_path.attr("read_bytes")();
        if (!PyBytes_Check(read.ptr())) {
            throw kit::type_error("read_bytes() must return bytes, got " + kit::type_name(read));
        }
        data = nb::borrow<nb::bytes>(
            nb::module_::import_("korvale.scenario_source").attr("as_utf8")(read));
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_Exception)) throw;
        return Verdict::other;
    }
    if (!may_hold_agents(bytes_view(data))) return Verdict::other;
    try {
        // As the loader reads it: UTF-8 (a byte-order mark left out), wide text made UTF-8 above.
        nb::object text = data.attr("decode")("utf-8-sig");
        nb::object parsed =
            nb::module_::import_("korvale.scenario").attr("parse_yaml")(text, nb::str(file_path));
        return PyDict_Check(parsed.ptr()) && kit::holds(parsed, nb::str("agents"))
                   ? Verdict::scenario
                   : Verdict::other;
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_Exception)) throw;
        return shows_agents_line(data) ? Verdict::scenario : Verdict::other;
    }
}

nb::object collect_file(const nb::module_& module, nb::object parent, nb::object file_path) {
    if (!is_yaml_suffix(file_path) || judge_file(file_path) != Verdict::scenario) return nb::none();
    return module.attr("ScenarioFile").attr("from_parent")(parent, nb::arg("path") = file_path);
}

void append_control(std::string& out, char32_t code) {
    static const char hex[] = "0123456789abcdef";
    if (code == '\n') {
        out += "\\n";
    } else if (code == '\t') {
        out += "\\t";
    } else if (code == '\r') {
        out += "\\r";
    } else {
        out += "\\x";
        out += hex[(code >> 4) & 0xF];
        out += hex[code & 0xF];
    }
}

// A name pytest can always use for a test: lone surrogates (which no output encoding takes) and
// control characters (a NUL cannot stand in the environment variable pytest names the running
// test in) written as backslash escapes, as repr() writes them.
nb::str test_name(nb::handle name) {
    const std::string text = kit::text_form(name);
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t start = at;
        const bool surrogate = kit::surrogate_at(text, at);
        const char32_t code = kit::next_code_point(text, at);
        if (surrogate) {
            kit::append_escaped(out, code);
        } else if (code < 0x20 || (code >= 0x7F && code < 0xA0)) {
            append_control(out, code);
        } else {
            out.append(text, start, at - start);
        }
    }
    return kit::to_str(out);
}

// The file's one item: its scenario, or, when it cannot be loaded, an item that fails with a
// short text saying why. Unknown keys are warned about.
nb::object item_of(const nb::module_& module, const nb::object& self) {
    nb::object path = self.attr("path");
    nb::object scenario;
    try {
        nb::tuple loaded(loading().attr("read_scenario")(path));
        scenario = kit::tuple_item(loaded, 0);
        for (nb::handle text : kit::tuple_item(loaded, 1)) warn_at(path, nb::borrow<nb::object>(text));
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_Exception)) throw;
        nb::object problem = loading().attr("describe_load_error")(error.value(), path);
        return module.attr("BrokenScenarioItem")
            .attr("from_parent")(self, nb::arg("name") = test_name(path.attr("name")),
                                 nb::arg("problem") = problem);
    }
    return module.attr("ScenarioItem")
        .attr("from_parent")(self, nb::arg("name") = test_name(scenario.attr("name")),
                             nb::arg("scenario") = scenario);
}

// A lazy sequence of one item: iter(next_item, None), where next_item loads the scenario on its
// first call and returns None (the end) afterwards.
nb::object collect(const nb::module_& module, nb::object self) {
    auto done = std::make_shared<bool>(false);
    nb::object next_item = nb::cpp_function([module, self, done]() -> nb::object {
        if (*done) return nb::none();
        *done = true;
        return item_of(module, self);
    });
    return nb::module_::import_("builtins").attr("iter")(next_item, nb::none());
}

// An item's __init__: the required keyword-only `keyword` becomes an attribute of `self`, every
// other keyword goes to pytest's Item.
void init_with(const nb::module_& module, const char* class_name, const char* keyword,
               nb::object self, nb::kwargs kwargs) {
    if (!kwargs.contains(keyword)) {
        raise_python(PyExc_TypeError, std::string(class_name) +
                                          ".__init__() missing required keyword-only argument: '" +
                                          keyword + "'");
    }
    nb::object value = kwargs[keyword];
    PyDict_DelItemString(kwargs.ptr(), keyword);
    nb::object base = nb::module_::import_("builtins").attr("super")(module.attr(class_name), self);
    base.attr("__init__")(**kwargs);
    self.attr(keyword) = value;
}

nb::object load_agents(const nb::object& agents_path) {
    return loading().attr("load_agents_module")(agents_path);
}

nb::object checked(PyObject* result) {
    if (result == nullptr) throw nb::python_error();
    return nb::steal<nb::object>(result);
}

nb::object run_report() {
    return nb::module_::import_("korvale.run_report");
}

// "{name}: {passes}/{total} passed ({rate}%) — {first three distinct details}"
std::string failure_line(const nb::handle& name, const nb::handle& stats) {
    nb::object passes = stats.attr("passes");
    nb::object failures = stats.attr("failures");
    nb::object total = checked(PyNumber_Add(passes.ptr(), failures.ptr()));
    nb::object rate = stats.attr("pass_rate");
    nb::object percent = checked(PyNumber_Multiply(rate.ptr(), nb::int_(100).ptr()));
    // A detail that several runs share is said once, with the runs it covers.
    nb::object shown =
        run_report().attr("grouped_details")(stats.attr("failure_details"), kDetailsShown);
    nb::object details = nb::str("; ").attr("join")(shown);
    return kit::text_form(name) + ": " + kit::text_form(passes) + "/" + kit::text_form(total) +
           " passed (" + kit::fixed(kit::as_fraction(percent, "pass_rate"), 1) + "%) \u2014 " +
           kit::utf8(details);
}

// "{name}: skipped — {first skip detail}", for a property every run of which skipped its check.
std::string skip_line(const nb::handle& name, const nb::handle& stats) {
    nb::object details = nb::getattr(stats, "skip_details", nb::list());
    nb::object detail = nb::len(details) > 0 ? nb::object(details[nb::int_(0)]) : nb::str("");
    return kit::text_form(name) + ": skipped \u2014 " + kit::text_form(detail);
}

nb::object runs_judged(const nb::handle& stats) {
    return checked(PyNumber_Add(stats.attr("passes").ptr(), stats.attr("failures").ptr()));
}

bool all_runs_skipped(const nb::handle& stats) {
    nb::object skipped = nb::getattr(stats, "skipped", nb::int_(0));
    if (!kit::as_truth(skipped)) return false;
    return skipped.equal(runs_judged(stats));
}

// How to keep pytest from collecting the item's file, for a file that may not be a scenario:
// a pattern for `collect_ignore_glob` in the root folder's conftest.py, or the plug-in off.
std::string leave_out_hint(const nb::object& item) {
    nb::object root = item.attr("config").attr("rootpath");
    nb::object path = item.attr("path");
    nb::object shown = kit::as_truth(path.attr("is_relative_to")(root))
                           ? path.attr("relative_to")(root).attr("as_posix")()
                           : nb::str(path);
    nb::object pattern = nb::module_::import_("glob").attr("escape")(shown);
    return "Not a korvale scenario? Leave it out with collect_ignore_glob = [" +
           kit::repr_form(pattern) + "] in " + kit::text_form(root.attr("joinpath")("conftest.py")) +
           ", or run pytest with -p no:korvale.";
}

// The agents file loaded and the engine built; what cannot run fails the item with one short
// text naming the file (and the user's own frames where their code raised). A missing agents
// file fails it too: a renamed agents file must not turn a check green.
nb::object prepare(const nb::module_& module, const nb::object& self, const nb::object& warn) {
    nb::object root = self.attr("config").attr("rootpath");
    try {
        return loading().attr("prepare_run")(self.attr("scenario"), self.attr("path"),
                                             nb::make_tuple(root), warn);
    } catch (nb::python_error& error) {
        if (!error.matches(loading().attr("OutsideProjectError")) &&
            !error.matches(loading().attr("SetupError"))) {
            throw;
        }
        std::string text = kit::utf8(nb::str(error.value()));
        std::string frames = kit::text_form(nb::getattr(error.value(), "frames", nb::str("")));
        if (!frames.empty()) text += "\n" + frames;
        if (error.matches(loading().attr("MissingAgentsFile"))) text += "\n" + leave_out_hint(self);
        raise_python(module.attr("KorvaleScenarioError").ptr(), text);
    }
}

void append_all(std::vector<std::string>& lines, const nb::object& texts) {
    for (nb::handle text : texts) lines.push_back(kit::text_form(text));
}

void runtest(const nb::module_& module, nb::object self) {
    nb::object scenario = self.attr("scenario");
    nb::object scenario_path = self.attr("path");
    nb::object warn = nb::cpp_function(
        [scenario_path](nb::object text) { warn_at(scenario_path, std::move(text)); },
        nb::arg("text").none());
    nb::object prepared = prepare(module, self, warn);
    // Run by run, keeping only the verdicts: memory holds one run's trace at a time.
    nb::object summary = prepared.attr("engine").attr("run_judged")();
    std::vector<std::string> lines, skipped;
    for (nb::handle entry : summary.attr("property_results").attr("items")()) {
        nb::tuple pair(entry);
        nb::object name = kit::tuple_item(pair, 0);
        nb::object stats = kit::tuple_item(pair, 1);
        if (!kit::as_truth(runs_judged(stats))) {
            lines.push_back(kit::text_form(name) +
                            ": not judged \u2014 every run stopped on an error");
            continue;
        }
        nb::object rate = stats.attr("pass_rate");
        const int below = PyObject_RichCompareBool(rate.ptr(), nb::float_(1.0).ptr(), Py_LT);
        if (below < 0) throw nb::python_error();
        if (below == 1) {
            lines.push_back(failure_line(name, stats));
        } else if (all_runs_skipped(stats)) {
            skipped.push_back(skip_line(name, stats));
        }
    }
    const bool failed = !lines.empty();
    std::vector<std::string> stopped;
    append_all(stopped, run_report().attr("stopped_lines")(
                            nb::getattr(summary, "stopped", nb::list()), true));
    nb::object stand_ins = prepared.attr("placeholders");
    nb::object placeholders = nb::none();
    if (kit::as_truth(stand_ins)) {
        placeholders = run_report().attr("placeholder_text")(stand_ins, prepared.attr("agents"));
    }
    if (!failed && stopped.empty()) {
        std::string name = kit::text_form(scenario.attr("name"));
        for (const std::string& line : skipped) {
            warn_at(scenario_path, kit::to_str(name + ": " + line));
        }
        if (!placeholders.is_none()) {
            warn_at(scenario_path, kit::to_str(name + ": " + kit::text_form(placeholders)));
        }
        return;
    }
    lines.insert(lines.end(), skipped.begin(), skipped.end());
    lines.insert(lines.end(), stopped.begin(), stopped.end());
    if (!placeholders.is_none()) {
        lines.push_back(kit::text_form(run_report().attr("sentence")(placeholders)));
    }
    std::string message = lines.front();
    for (std::size_t i = 1; i < lines.size(); ++i) message += "\n" + lines[i];
    raise_python(module.attr("KorvaleAssertionError").ptr(), message);
}

nb::object repr_failure(const nb::module_& module, nb::object self, nb::object excinfo) {
    nb::object error = excinfo.attr("value");
    const int ours = PyObject_IsInstance(error.ptr(), module.attr("KorvaleAssertionError").ptr());
    if (ours < 0) throw nb::python_error();
    nb::object printable = loading().attr("printable");
    if (ours == 1) return printable(kit::to_str(kFailureHeading + kit::text_form(error)));
    const int refused = PyObject_IsInstance(error.ptr(), module.attr("KorvaleScenarioError").ptr());
    if (refused < 0) throw nb::python_error();
    if (refused == 1) return printable(nb::str(error));
    nb::object base =
        nb::module_::import_("builtins").attr("super")(module.attr("ScenarioItem"), self);
    return base.attr("repr_failure")(excinfo);
}

nb::tuple reportinfo(nb::object self) {
    std::string label = "korvale: " + kit::text_form(test_name(self.attr("scenario").attr("name")));
    return nb::make_tuple(self.attr("path"), nb::none(), kit::to_str(label));
}

bool is_instance(const nb::handle& value, const nb::handle& type) {
    const int answer = PyObject_IsInstance(value.ptr(), type.ptr());
    if (answer < 0) throw nb::python_error();
    return answer == 1;
}

std::string first_line(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// When pytest cannot set up one of this plug-in's items because it cannot import the package
// that holds the file (its __init__.py raised), its report is a traceback through pytest's own
// code; it becomes what failed, the file, the cause in one line and how to leave the file out.
void shorten_setup_report(const nb::module_& module, const nb::object& item,
                          const nb::object& call, const nb::object& report) {
    if (!is_instance(item, module.attr("ScenarioItem")) &&
        !is_instance(item, module.attr("BrokenScenarioItem"))) {
        return;
    }
    nb::object excinfo = call.attr("excinfo");
    if (kit::text_form(call.attr("when")) != "setup" || excinfo.is_none()) return;
    nb::object error = excinfo.attr("value");
    if (!is_instance(error, module.attr("pytest").attr("Collector").attr("CollectError"))) return;
    nb::object cause = nb::getattr(error, "__cause__", nb::none());
    const std::string reason =
        cause.is_none() ? first_line(kit::text_form(error))
                        : "pytest could not import the package that holds it: " +
                              kit::text_form(run_report().attr("describe_error")(cause));
    const std::string text = kit::text_form(item.attr("path")) + " did not run: " + reason +
                             "\n" + leave_out_hint(item);
    report.attr("longrepr") = loading().attr("printable")(kit::to_str(text));
}

// pluggy reads a hook's parameter names from its code object, which only Python functions
// have, so the hooks are short Python functions that hand over to the compiled ones.
void define_hooks(nb::module_& module) {
    nb::dict scope;
    scope["__builtins__"] = nb::module_::import_("builtins");
    scope["_hookimpl"] = module.attr("pytest").attr("hookimpl");
    scope["_collect_file"] = nb::cpp_function(
        [module](nb::object parent, nb::object file_path) {
            return collect_file(module, std::move(parent), std::move(file_path));
        },
        nb::arg("parent").none(), nb::arg("file_path").none());
    scope["_shorten_setup_report"] = nb::cpp_function(
        [module](nb::object item, nb::object call, nb::object report) {
            shorten_setup_report(module, item, call, report);
        },
        nb::arg("item").none(), nb::arg("call").none(), nb::arg("report").none());
    nb::exec(
        "def pytest_collect_file(parent, file_path):\n"
        "    return _collect_file(parent, file_path)\n"
        "\n"
        "@_hookimpl(hookwrapper=True)\n"
        "def pytest_runtest_makereport(item, call):\n"
        "    outcome = yield\n"
        "    _shorten_setup_report(item, call, outcome.get_result())\n",
        scope);
    for (const char* name : {"pytest_collect_file", "pytest_runtest_makereport"}) {
        nb::object hook = scope[name];
        hook.attr("__module__") = module.attr("__name__");
        module.attr(name) = hook;
    }
    module.attr("pytest_collect_file").attr("__doc__") = kHookDoc;
    module.attr("pytest_runtest_makereport").attr("__doc__") = kReportHookDoc;
}

void define_errors(nb::module_& module) {
    nb::object exception = nb::module_::import_("builtins").attr("Exception");
    kit::ClassBuilder(module, "KorvaleAssertionError", nb::make_tuple(exception), kErrorDoc)
        .build();
    kit::ClassBuilder(module, "KorvaleScenarioError", nb::make_tuple(exception), kScenarioErrorDoc)
        .build();
}

void define_broken_item(nb::module_& module, const nb::object& pytest) {
    kit::ClassBuilder builder(module, "BrokenScenarioItem", nb::make_tuple(pytest.attr("Item")),
                              kBrokenItemDoc);
    builder
        .initializer(
            "(self, /, *, problem, **kwargs)", kBrokenInitDoc,
            [module](nb::object self, nb::kwargs kwargs) {
                init_with(module, "BrokenScenarioItem", "problem", std::move(self),
                          std::move(kwargs));
            },
            nb::arg("self").none(), nb::arg("kwargs"))
        .documented_method(
            "runtest", "(self, /)", kBrokenRuntestDoc,
            [module](nb::object self) {
                raise_python(module.attr("KorvaleScenarioError").ptr(),
                             kit::utf8(self.attr("problem")) + "\n" + leave_out_hint(self));
            },
            nb::arg("self").none())
        .documented_method(
            "repr_failure", "(self, excinfo)", kShortReprDoc,
            [](nb::object, nb::object excinfo) {
                nb::object error = excinfo.attr("value");
                return loading().attr("printable")(nb::str(error));
            },
            nb::arg("self").none(), nb::arg("excinfo").none())
        .documented_method(
            "reportinfo", "(self, /)", kReportinfoDoc,
            [](nb::object self) {
                std::string label = "korvale: " + kit::text_form(self.attr("name"));
                return nb::make_tuple(self.attr("path"), nb::none(), kit::to_str(label));
            },
            nb::arg("self").none());
    builder.build();
}

void define_file(nb::module_& module, const nb::object& pytest) {
    kit::ClassBuilder builder(module, "ScenarioFile", nb::make_tuple(pytest.attr("File")),
                              kFileDoc);
    builder.documented_method(
        "collect", "(self, /)", kCollectDoc,
        [module](nb::object self) { return collect(module, std::move(self)); },
        nb::arg("self").none());
    builder.build();
}

void define_item(nb::module_& module, const nb::object& pytest) {
    kit::ClassBuilder builder(module, "ScenarioItem", nb::make_tuple(pytest.attr("Item")),
                              kItemDoc);
    builder
        .initializer(
            "(self, /, *, scenario, **kwargs)", kInitDoc,
            [module](nb::object self, nb::kwargs kwargs) {
                init_with(module, "ScenarioItem", "scenario", std::move(self), std::move(kwargs));
            },
            nb::arg("self").none(), nb::arg("kwargs"))
        .documented_method(
            "runtest", "(self, /)", kRuntestDoc,
            [module](nb::object self) { runtest(module, std::move(self)); }, nb::arg("self").none())
        .documented_method(
            "repr_failure", "(self, excinfo)", kReprFailureDoc,
            [module](nb::object self, nb::object excinfo) {
                return repr_failure(module, std::move(self), std::move(excinfo));
            },
            nb::arg("self").none(), nb::arg("excinfo").none())
        .documented_method("reportinfo", "(self, /)", kReportinfoDoc, &reportinfo,
                           nb::arg("self").none());
    builder.build();
}

// The scenario model, and pydantic under it, is imported when first asked for rather than when
// pytest loads the plug-in: a project without scenario files never pays for it.
void define_lazy_scenario_names(nb::module_& module) {
    module.attr("__getattr__") = nb::cpp_function(
        [module](nb::str name) -> nb::object {
            const std::string wanted = kit::utf8(name);
            if (wanted != "ScenarioConfig" && wanted != "load_scenario") {
                raise_python(PyExc_AttributeError,
                             "module 'korvale.suite_hook' has no attribute '" + wanted + "'");
            }
            nb::object value = nb::module_::import_("korvale.scenario").attr(name);
            nb::setattr(module, name, value);
            return value;
        },
        nb::arg("name"));
}

}  // namespace

KORVALE_MODULE(suite_hook, module) {
    module.doc() = "pytest plug-in: run Korvale scenario files as test items.";
    kit::import_module(module, "importlib.util");
    kit::import_names(module, "pathlib", {"Path"});
    kit::import_module(module, "pytest");
    define_lazy_scenario_names(module);
    nb::object pytest = module.attr("pytest");

    define_errors(module);
    define_file(module, pytest);
    define_item(module, pytest);
    define_broken_item(module, pytest);
    define_hooks(module);
    module.attr("_may_hold_agents_key") = kit::ClassBuilder::documented(
        module, "_may_hold_agents_key", "(data)", kLookDoc,
        [](nb::bytes data) { return may_hold_agents(bytes_view(data)); }, nb::arg("data"));
    module.attr("_load_agents_module") = kit::ClassBuilder::documented(
        module, "_load_agents_module", "(agents_path)", kLoadAgentsDoc,
        [](nb::object agents_path) { return load_agents(agents_path); },
        nb::arg("agents_path").none());
}
