#include "kit/store/jsonl.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kit/bind/errors.hpp"
#include "kit/bind/file_save.hpp"
#include "kit/bind/keep.hpp"
#include "kit/bind/params.hpp"
#include "kit/bind/text.hpp"

namespace kit::jsonl {

namespace {

namespace dom = simdjson::dom;

// Lines nested deeper go to json.loads, whose own limit then applies as it always did.
constexpr std::size_t kMaxDepth = 64;

// ---------------------------------------------------------------------------------------------
// Parsing one line

// The thread's parser, or a fresh one when it is in use: making Python objects may run user
// code (a finaliser) that reads another trace file.
class ParserLease {
  public:
    ParserLease() {
        thread_local dom::parser shared;
        thread_local bool busy = false;
        if (!busy) {
            busy_ = &busy;
            busy = true;
            parser_ = &shared;
        } else {
            own_.emplace();
            parser_ = &*own_;
        }
        if (parser_->max_depth() != kMaxDepth && parser_->allocate(4096, kMaxDepth)) {
            throw std::bad_alloc();
        }
    }
    ~ParserLease() {
        if (busy_ != nullptr) *busy_ = false;
    }
    ParserLease(const ParserLease&) = delete;
    ParserLease& operator=(const ParserLease&) = delete;

    // `line` lies in a buffer ending at `end`; simdjson reads up to SIMDJSON_PADDING bytes past
    // the line, so only a line near the end is copied.
    simdjson::simdjson_result<dom::element> parse(std::string_view line, const char* end) {
        const std::size_t after = static_cast<std::size_t>(end - (line.data() + line.size()));
        return parser_->parse(line.data(), line.size(), after < simdjson::SIMDJSON_PADDING);
    }

  private:
    dom::parser* parser_ = nullptr;
    bool* busy_ = nullptr;
    std::optional<dom::parser> own_;
};

// The value of an element whose type has been checked.
template <typename T>
T known(simdjson::simdjson_result<T> result) {
    return result.value_unsafe();
}

nb::object decoded(std::string_view utf8_text) {
    PyObject* text =
        PyUnicode_DecodeUTF8(utf8_text.data(), static_cast<Py_ssize_t>(utf8_text.size()), nullptr);
    if (text == nullptr) throw nb::python_error();
    return nb::steal<nb::object>(text);
}

// repr() of a float.
std::string float_repr(double number) {
    char* text = PyOS_double_to_string(number, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (text == nullptr) throw nb::python_error();
    std::string out(text);
    PyMem_Free(text);
    return out;
}

// The value json.loads gives for the same text: objects keep their first key order with the last
// value of a repeated key; numbers that need more than 64 bits never get here.
nb::object to_python(dom::element element) {
    switch (element.type()) {
        case dom::element_type::OBJECT: {
            nb::dict out;
            for (dom::key_value_pair field : known(element.get_object())) {
                if (PyDict_SetItem(out.ptr(), decoded(field.key).ptr(),
                                   to_python(field.value).ptr()) < 0) {
                    throw nb::python_error();
                }
            }
            return out;
        }
        case dom::element_type::ARRAY: {
            nb::list out;
            for (dom::element item : known(element.get_array())) out.append(to_python(item));
            return out;
        }
        case dom::element_type::STRING:
            return decoded(known(element.get_string()));
        case dom::element_type::INT64:
            return nb::int_(static_cast<long long>(known(element.get_int64())));
        case dom::element_type::UINT64:
            return nb::int_(static_cast<unsigned long long>(known(element.get_uint64())));
        case dom::element_type::DOUBLE:
            return nb::float_(known(element.get_double()));
        case dom::element_type::BOOL:
            return nb::bool_(known(element.get_bool()));
        case dom::element_type::NULL_VALUE:
            break;
    }
    return nb::none();
}

// The last value of `key` in `object`, as Python's dict keeps it.
std::optional<dom::element> last_field(dom::object object, std::string_view key) {
    std::optional<dom::element> found;
    for (dom::key_value_pair field : object) {
        if (field.key == key) found = field.value;
    }
    return found;
}

// How data[key] holds the mapping nested in an event (Event::nested).
FileNested nested_in(const std::optional<dom::element>& value) {
    if (!value) return FileNested::Absent;
    dom::object fields;
    if (!value->get(fields) && fields.begin() == fields.end()) return FileNested::Empty;
    return FileNested::Other;
}

// The bytes of a trace file and the events read from it, with the texts they hold: an event of
// the file is shared by aliasing the file, so the file lives while any event does.
class FileBytes final : public LineSource {
  public:
    explicit FileBytes(nb::object bytes) : bytes_(std::move(bytes)) {}

    std::string_view text() const {
        return std::string_view(PyBytes_AS_STRING(bytes_.ptr()),
                                static_cast<std::size_t>(PyBytes_GET_SIZE(bytes_.ptr())));
    }

    const char* end() const { return text().data() + text().size(); }

    nb::object data_of(std::string_view line) const override {
        ParserLease parser;
        dom::element root;
        dom::object record;
        if (parser.parse(line, end()).get(root) || root.get(record)) {
            throw std::runtime_error("a trace line read before no longer parses");
        }
        std::optional<dom::element> data = last_field(record, "data");
        return data ? to_python(*data) : nb::dict();
    }

    nb::object value_in(std::string_view line, std::string_view key) const override {
        ParserLease parser;
        dom::element root;
        dom::object record;
        if (parser.parse(line, end()).get(root) || root.get(record)) {
            throw std::runtime_error("a trace line read before no longer parses");
        }
        std::optional<dom::element> data = last_field(record, "data");
        std::optional<dom::element> value =
            data ? last_field(known(data->get_object()), key) : std::nullopt;
        if (!value) throw std::runtime_error("a trace line read before no longer holds its key");
        return to_python(*value);
    }

    Value text_value(std::string_view utf8_text) {
        return Value::of_kept_text(room_for(utf8_text.size()).add_text(utf8_text));
    }

    // A message field as the fast reader keeps it.
    Value field_value(dom::element value) {
        if (value.is_string()) return text_value(known(value.get_string()));
        return Value::of_other(to_python(value));
    }

    // The content field, its text stored with room for its derived forms.
    Value content_value(dom::element value, const StoredText*& stored) {
        stored = nullptr;
        if (!value.is_string()) return Value::of_other(to_python(value));
        const std::string_view text = known(value.get_string());
        stored = &room_for(TextChunk::footprint(text.size())).add_content(text);
        return Value::of_kept_text(stored->text());
    }

    Event& new_event() {
        if (events_.empty() || used_ == block_size_) {
            // Blocks double up to a bound, so small files stay small.
            block_size_ = events_.empty() ? 16 : std::min<std::size_t>(2 * block_size_, 1024);
            // Default-initialised: the events' own initialisers set them, with no zeroing first.
            events_.push_back(std::unique_ptr<Event[]>(new Event[block_size_]));
            used_ = 0;
        }
        return events_.back()[used_++];
    }

  private:
    // A chunk with `bytes` free.
    TextChunk& room_for(std::size_t bytes) {
        if (chunks_.empty() || !chunks_.back()->has_room(bytes)) {
            chunks_.push_back(
                std::make_unique<TextChunk>(std::max(bytes, TextChunk::standard_size())));
        }
        return *chunks_.back();
    }

    nb::object bytes_;
    std::vector<std::unique_ptr<TextChunk>> chunks_;
    std::vector<std::unique_ptr<Event[]>> events_;  // blocks, which never move
    std::size_t block_size_ = 0;
    std::size_t used_ = 0;  // in the last block
};

// Whether `text` is `word`: sizes first, then bytes compared inline.
template <std::size_t N>
bool is(std::string_view text, const char (&word)[N]) {
    return text.size() == N - 1 && std::memcmp(text.data(), word, N - 1) == 0;
}

// A line simdjson accepted whole, read into `store` when it is a valid event; false leaves the
// line to json.loads, which then reads it or names what is wrong with it.
bool read_fast(ParserLease& parser, const std::shared_ptr<FileBytes>& file, std::string_view line,
               TraceStore& store) {
    // simdjson skips a byte order mark, which Python's reader refuses.
    if (line.size() >= 3 && is(line.substr(0, 3), "\xEF\xBB\xBF")) return false;
    dom::element root;
    dom::object record;
    if (parser.parse(line, file->end()).get(root) || root.get(record)) return false;
    std::optional<dom::element> turn, agent, type, data;
    for (dom::key_value_pair field : record) {
        if (is(field.key, "turn")) turn = field.value;
        if (is(field.key, "agent")) agent = field.value;
        if (is(field.key, "type")) type = field.value;
        if (is(field.key, "data")) data = field.value;
    }
    if (!turn || !type || !turn->is_int64() || !type->is_string()) return false;
    if (agent && !agent->is_null() && !agent->is_string()) return false;
    if (data && !data->is_object()) return false;
    const std::string_view kind = known(type->get_string());
    Value sender, receiver, content;
    const StoredText* stored = nullptr;
    std::optional<dom::element> nested;
    const bool message = is(kind, "message");
    if (message && data) {
        for (dom::key_value_pair field : known(data->get_object())) {
            if (is(field.key, "sender")) sender = file->field_value(field.value);
            if (is(field.key, "receiver")) receiver = file->field_value(field.value);
            if (is(field.key, "content")) content = file->content_value(field.value, stored);
            if (is(field.key, "metadata")) nested = field.value;
        }
    } else if (data) {
        nested = last_field(known(data->get_object()), "state");
    }
    Value agent_value =
        (agent && agent->is_string()) ? file->field_value(*agent) : Value::of_other(nb::none());
    Event& event = file->new_event();
    // The two kinds of event korvale records read their name from here, every other from the file.
    Value kind_value = message                    ? Value::of_kept_text("message")
                       : is(kind, "state_change") ? Value::of_kept_text("state_change")
                                                  : file->text_value(kind);
    event.init_from_file(*file, line, known(turn->get_int64()), std::move(agent_value),
                         std::move(kind_value), std::move(sender), std::move(receiver),
                         std::move(content), stored, nested_in(nested));
    store.add(std::shared_ptr<Event>(file, &event), nb::object());
    return true;
}

// ---------------------------------------------------------------------------------------------
// Lines the fast reader left: read as Python's reader reads them, with its error texts

class SlowLine {
  public:
    SlowLine(nb::handle path, std::size_t number) : path_(path), number_(number) {}

    // ValueError "{path}, line {number}: {detail}", detail formatted as str.format does.
    template <typename... Args>
    [[noreturn]] void fail(const char* form, Args&&... values) const {
        nb::str detail = nb::str(form).format(std::forward<Args>(values)...);
        nb::str message = nb::str("{}, line {}: {}").format(path_, number_, detail);
        PyErr_SetObject(PyExc_ValueError, message.ptr());
        throw nb::python_error();
    }

    // Adds the event of the line, or nothing for a blank line.
    void read(std::string_view raw, TraceStore& store) const {
        nb::object line = decode(raw);
        if (!as_truth(line.attr("strip")())) return;
        nb::object record = parse(line);
        if (!PyDict_CheckExact(record.ptr())) {
            fail("an event must be a JSON object, got {}", kit::type_name(record));
        }
        nb::dict fields = nb::borrow<nb::dict>(record);
        nb::list missing;
        for (const char* key : {"turn", "type"}) {
            if (!fields.contains(key)) missing.append(nb::repr(nb::str(key)));
        }
        if (nb::len(missing) > 0) fail("event lacks {}", nb::str(", ").attr("join")(missing));
        nb::object turn = fields["turn"];
        nb::object kind = fields["type"];
        nb::object agent = fields.attr("get")("agent");
        nb::object data = fields.attr("get")("data", nb::dict());
        if (!PyLong_Check(turn.ptr()) || PyBool_Check(turn.ptr())) {
            fail("'turn' must be an integer, got {!r}", turn);
        }
        if (!PyUnicode_Check(kind.ptr())) fail("'type' must be text, got {!r}", kind);
        if (!agent.is_none() && !PyUnicode_Check(agent.ptr())) {
            fail("'agent' must be text or null, got {!r}", agent);
        }
        if (!PyDict_Check(data.ptr()))
            fail("'data' must be an object, got {}", kit::type_name(data));
        std::shared_ptr<Event> event = Event::from_python(turn, agent, kind, data);
        event->count_holders();
        store.add(std::move(event), nb::object());
    }

  private:
    nb::object decode(std::string_view raw) const {
        PyObject* text =
            PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), "strict");
        if (text != nullptr) return nb::steal<nb::object>(text);
        nb::python_error error;
        if (!error.matches(PyExc_UnicodeDecodeError)) throw error;
        nb::object reason = error.value().attr("reason");
        nb::object start = error.value().attr("start");
        fail("not UTF-8 text ({} at byte {})", reason, start.attr("__add__")(1));
    }

    nb::object parse(const nb::object& line) const {
        static nb::handle const loads = keep_attribute("json", "loads");
        static nb::handle const decode_error = keep_attribute("json", "JSONDecodeError");
        try {
            return loads(line);
        } catch (nb::python_error& error) {
            if (error.matches(PyExc_RecursionError)) fail("not valid JSON (nested too deeply)");
            if (!error.matches(decode_error)) throw;
            fail("not valid JSON ({})", error.value().attr("msg"));
        }
    }

    nb::handle path_;
    std::size_t number_;
};

bool is_blank_line(std::string_view line) {
    // str.strip() removes these; a line of other white space is left to the slow path.
    return line.find_first_not_of(" \t\n\v\f\r\x1c\x1d\x1e\x1f") == std::string_view::npos;
}

nb::object file_bytes(nb::handle path) {
    static nb::handle const open = keep_attribute("builtins", "open");
    nb::object stream = open(path, "rb");
    nb::object bytes;
    try {
        bytes = stream.attr("read")();
    } catch (...) {
        stream.attr("close")();
        throw;
    }
    stream.attr("close")();
    return bytes;
}

// ---------------------------------------------------------------------------------------------
// Writing: json.dumps(ensure_ascii=False) of each event, lone surrogates escaped as \u

void escape_text(std::string& out, std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (std::size_t at = 0; at < text.size();) {
        if (surrogate_at(text, at)) {
            append_escaped(out, next_code_point(text, at));
            continue;
        }
        const auto c = static_cast<unsigned char>(text[at++]);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

std::string integer_text(nb::handle number) {
    // int.__repr__, as json writes any int, a subclass included.
    PyObject* text = PyLong_Type.tp_repr(number.ptr());
    if (text == nullptr) throw nb::python_error();
    return utf8(nb::steal<nb::object>(text));
}

std::string float_text(double number) {
    if (std::isnan(number)) return "NaN";
    if (std::isinf(number)) return number > 0 ? "Infinity" : "-Infinity";
    return float_repr(number);
}

// Thrown where a value nests deeper than Python's reader could read back (or holds itself).
struct NestedTooDeeply {};

class RecursionGuard {
  public:
    RecursionGuard() {
        if (Py_EnterRecursiveCall(" while writing a trace") != 0) {
            PyErr_Clear();
            throw NestedTooDeeply{};
        }
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

void write_value(std::string& out, nb::handle value);

// A mapping's key as json writes it after str() of a key JSON has no form for; the key as text,
// and whether it is text (keys that are text may repeat once str() has been taken).
std::pair<std::string, bool> key_text(nb::handle key) {
    if (PyUnicode_Check(key.ptr())) return {utf8(key), true};
    if (key.is_none()) return {"null", false};
    if (PyBool_Check(key.ptr())) return {key.ptr() == Py_True ? "true" : "false", false};
    if (PyLong_Check(key.ptr())) return {integer_text(key), false};
    if (PyFloat_Check(key.ptr())) return {float_text(PyFloat_AsDouble(key.ptr())), false};
    return {utf8(nb::str(key)), true};
}

// An entry of a mapping's items() as `key, value = item` unpacks it: an items() of a dict subclass
// can yield anything, and an entry that is not two values is the error unpacking raises.
nb::tuple key_and_value(nb::handle item) {
    if (PyTuple_CheckExact(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2) {
        return nb::borrow<nb::tuple>(item);
    }
    if (Py_TYPE(item.ptr())->tp_iter == nullptr && !PySequence_Check(item.ptr())) {
        throw type_error("cannot unpack non-iterable " + kit::type_name(item) + " object");
    }
    nb::object values = nb::steal(PySequence_Tuple(item.ptr()));
    if (!values) throw nb::python_error();
    const Py_ssize_t count = PyTuple_GET_SIZE(values.ptr());
    if (count < 2) {
        throw value_error("not enough values to unpack (expected 2, got " + std::to_string(count) +
                          ")");
    }
    if (count > 2) throw value_error("too many values to unpack (expected 2)");
    return nb::borrow<nb::tuple>(values);
}

void write_mapping(std::string& out, nb::handle mapping) {
    RecursionGuard guard;
    nb::object items = PyDict_CheckExact(mapping.ptr())
                           ? nb::steal<nb::object>(PyDict_Items(mapping.ptr()))
                           : mapping.attr("items")();
    if (!items) throw nb::python_error();
    // Keys that become the same text keep the first place and the last value, as the dict built
    // from them would.
    std::vector<std::pair<std::string, std::string>> entries;
    std::unordered_map<std::string, std::size_t> text_keys;
    for (nb::handle item : items) {
        const nb::tuple pair = key_and_value(item);
        auto [key, is_text] = key_text(PyTuple_GET_ITEM(pair.ptr(), 0));
        std::string value;
        write_value(value, PyTuple_GET_ITEM(pair.ptr(), 1));
        std::string written;
        escape_text(written, key);
        if (is_text) {
            auto [place, fresh] = text_keys.emplace(key, entries.size());
            if (!fresh) {
                entries[place->second].second = std::move(value);
                continue;
            }
        }
        entries.emplace_back(std::move(written), std::move(value));
    }
    out += '{';
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out += ", ";
        out += entries[i].first;
        out += ": ";
        out += entries[i].second;
    }
    out += '}';
}

void write_sequence(std::string& out, nb::handle sequence) {
    RecursionGuard guard;
    out += '[';
    bool first = true;
    for (nb::handle item : nb::borrow<nb::iterable>(sequence)) {
        if (!first) out += ", ";
        first = false;
        write_value(out, item);
    }
    out += ']';
}

void write_value(std::string& out, nb::handle value) {
    PyObject* raw = value.ptr();
    if (value.is_none()) {
        out += "null";
    } else if (PyBool_Check(raw)) {
        out += raw == Py_True ? "true" : "false";
    } else if (PyLong_Check(raw)) {
        out += integer_text(value);
    } else if (PyFloat_Check(raw)) {
        out += float_text(PyFloat_AsDouble(raw));
    } else if (PyUnicode_Check(raw)) {
        escape_text(out, utf8(value));
    } else if (is_mapping(value)) {
        write_mapping(out, value);
    } else if (PyList_Check(raw) || PyTuple_Check(raw)) {
        write_sequence(out, value);
    } else {
        escape_text(out, utf8(nb::str(value)));
    }
}

// repr(value) with lone surrogates escaped, for an error text.
nb::str quoted(nb::handle value) {
    return to_str(escape_surrogates(utf8(nb::repr(value))));
}

// An event's fields as it shows them.
struct Shown {
    nb::object turn;
    nb::object agent;
    nb::object kind;
    nb::object data;
};

// Checks one event as the reader would and appends its line.
void write_event(std::string& out, const Shown& event, std::size_t number) {
    auto fail = [number](const char* form, auto... values) {
        nb::str message = to_str("event {}: " + std::string(form)).format(number, values...);
        PyErr_SetObject(PyExc_ValueError, message.ptr());
        throw nb::python_error();
    };
    const nb::object& turn = event.turn;
    const nb::object& agent = event.agent;
    const nb::object& kind = event.kind;
    const nb::object& data = event.data;
    if (!PyLong_Check(turn.ptr()) || PyBool_Check(turn.ptr())) {
        fail("'turn' must be an integer, got {}", quoted(turn));
    }
    if (!agent.is_none() && !PyUnicode_Check(agent.ptr())) {
        fail("'agent' must be text or null, got {}", quoted(agent));
    }
    if (!PyUnicode_Check(kind.ptr())) fail("'type' must be text, got {}", quoted(kind));
    if (!is_mapping(data)) fail("'data' must be a mapping, got {}", to_str(kit::type_name(data)));
    out += "{\"turn\": ";
    out += integer_text(turn);
    out += ", \"agent\": ";
    write_value(out, agent);
    out += ", \"type\": ";
    write_value(out, kind);
    out += ", \"data\": ";
    try {
        write_mapping(out, data);
    } catch (const NestedTooDeeply&) {
        fail("'data' is nested too deeply");
    }
    out += "}\n";
}

}  // namespace

void read(nb::handle path, TraceStore& store) {
    auto file = std::make_shared<FileBytes>(file_bytes(path));
    const std::string_view text = file->text();
    ParserLease parser;
    std::size_t number = 0;
    for (std::size_t start = 0; start < text.size();) {
        ++number;
        const std::size_t newline = text.find('\n', start);
        const std::size_t next = newline == std::string_view::npos ? text.size() : newline + 1;
        const std::string_view line = text.substr(start, next - start);
        start = next;
        if (is_blank_line(line)) continue;
        if (!read_fast(parser, file, line, store)) SlowLine(path, number).read(line, store);
    }
}

void write(const TraceStore& store, nb::handle path) {
    std::string out;
    const std::shared_ptr<const Recording> recording = store.recording();
    for (std::size_t i = 0; i < recording->events.size(); ++i) {
        const Slot& slot = recording->events[i];
        if (slot.read_by == ReadBy::Python) {
            // A TraceEvent subclass's object is written as it shows its fields.
            const nb::object object = slot.get();
            nb::object turn = object.attr("turn");
            nb::object agent = object.attr("agent");
            nb::object kind = object.attr("type");
            write_event(out, Shown{turn, agent, kind, object.attr("data")}, i + 1);
        } else {
            const Event& event = *slot.event;
            write_event(out, Shown{event.turn(), event.agent(), event.type(), event.data()}, i + 1);
        }
    }
    save_file(path, out);
}

}  // namespace kit::jsonl
