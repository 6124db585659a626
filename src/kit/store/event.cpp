#include "kit/store/event.hpp"

#include "kit/bind/errors.hpp"
#include "kit/bind/keep.hpp"
#include "kit/bind/params.hpp"
#include "kit/bind/text.hpp"
#include "kit/search/unicode.hpp"

namespace kit {

namespace {

// A private object that tells "key absent" apart from any value the key may hold.
nb::handle absent_marker() {
    static nb::handle const marker = keep(nb::steal<nb::object>(
        PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type))));
    return marker;
}

PyObject* interned(const char* name) {
    PyObject* text = PyUnicode_InternFromString(name);
    if (text == nullptr) throw nb::python_error();
    return text;
}

std::optional<std::int64_t> exact_int64(nb::handle turn) {
    if (!PyLong_CheckExact(turn.ptr())) return std::nullopt;
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(turn.ptr(), &overflow);
    if (overflow != 0) return std::nullopt;
    if (number == -1 && PyErr_Occurred()) throw nb::python_error();
    return number;
}

// getattr(object, name) as a field value, or the error it raised.
Value attribute(nb::handle object, PyObject* name, bool subclass_is_text) {
    PyObject* found = PyObject_GetAttr(object.ptr(), name);
    if (found == nullptr) return Value::of_error();
    nb::object held = nb::steal<nb::object>(found);
    return Value::of(held, subclass_is_text);
}

// data.get(key) read into a field: a dict directly, anything else through its get().
Value field_of(nb::handle data, PyObject* key, bool subclass_is_text) {
    if (PyDict_CheckExact(data.ptr())) {
        PyObject* found = PyDict_GetItemWithError(data.ptr(), key);
        if (found != nullptr) return Value::of(found, subclass_is_text);
        if (PyErr_Occurred()) return Value::of_error();
        return Value();
    }
    PyObject* get = PyObject_GetAttrString(data.ptr(), "get");
    if (get == nullptr) return Value::of_error();
    PyObject* found = PyObject_CallFunctionObjArgs(get, key, absent_marker().ptr(), nullptr);
    Py_DECREF(get);
    if (found == nullptr) return Value::of_error();
    nb::object held = nb::steal<nb::object>(found);
    if (found == absent_marker().ptr()) return Value();
    return Value::of(found, subclass_is_text);
}

}  // namespace

Value::Value(const Value& other)
    : data_(other.data_),
      size_(other.size_),
      kind_(other.kind_),
      plain_(other.plain_),
      object_(other.object_) {
    if (other.owned_) own(other.text());
}

Value& Value::operator=(const Value& other) {
    if (this != &other) *this = Value(other);
    return *this;
}

void Value::own(std::string_view utf8_text) {
    owned_ = std::make_unique<char[]>(utf8_text.size());
    std::copy(utf8_text.begin(), utf8_text.end(), owned_.get());
    data_ = owned_.get();
    size_ = utf8_text.size();
}

Value Value::of(nb::handle object, bool subclass_is_text) {
    Value value;
    value.object_ = nb::borrow<nb::object>(object);
    value.plain_ = PyUnicode_CheckExact(object.ptr());
    if (!value.plain_ && !(subclass_is_text && PyUnicode_Check(object.ptr()))) {
        value.kind_ = Kind::Other;
        return value;
    }
    value.kind_ = Kind::Text;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(object.ptr(), &size);
    if (data != nullptr) {
        value.data_ = data;
        value.size_ = static_cast<std::size_t>(size);
    } else {
        // Lone surrogates, which UTF-8 cannot carry: the text is held in surrogatepass form.
        PyErr_Clear();
        value.own(utf8(object));
    }
    return value;
}

Value Value::of_text(std::string_view utf8_text) {
    Value value;
    value.kind_ = Kind::Text;
    value.own(utf8_text);
    return value;
}

Value Value::of_kept_text(std::string_view utf8_text) {
    Value value;
    value.kind_ = Kind::Text;
    value.data_ = utf8_text.data();
    value.size_ = utf8_text.size();
    return value;
}

Value Value::of_other(nb::object object) {
    Value value;
    value.kind_ = Kind::Other;
    value.object_ = std::move(object);
    return value;
}

void Value::keep_text_at(std::string_view same_text) {
    owned_.reset();
    data_ = same_text.data();
    size_ = same_text.size();
}

Value Value::of_error() {
    PyObject* type = nullptr;
    PyObject* error = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &error, &traceback);
    PyErr_NormalizeException(&type, &error, &traceback);
    Py_XDECREF(type);
    auto kept_error = nb::steal<nb::object>(error);
    auto kept_traceback =
        traceback != nullptr ? nb::steal<nb::object>(traceback) : nb::borrow<nb::object>(Py_None);
    Value value;
    value.kind_ = Kind::Error;
    value.object_ = nb::steal<nb::object>(PyTuple_Pack(2, kept_error.ptr(), kept_traceback.ptr()));
    if (!value.object_) throw nb::python_error();
    return value;
}

const Value& Value::empty_text() {
    // Never destroyed: its str, once made, must not be released after the interpreter ends.
    static const Value* const empty = new Value(of_text(""));
    return *empty;
}

nb::object Value::object() const {
    if (kind_ == Kind::Error) raise();
    if (kind_ == Kind::Text && !object_) object_ = to_str(text());
    return object_;
}

void Value::raise() const {
    nb::gil_scoped_acquire gil;
    PyObject* error = PyTuple_GET_ITEM(object_.ptr(), 0);
    // Each raise adds its frames to the error's traceback: start again from the one it was
    // kept with.
    PyException_SetTraceback(error, PyTuple_GET_ITEM(object_.ptr(), 1));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
    throw nb::python_error();
}

bool same_in_python(const Value& a, const Value& b) {
    nb::gil_scoped_acquire gil;
    nb::object left = a.object();
    nb::object right = b.object();
    const int equal = PyObject_RichCompareBool(left.ptr(), right.ptr(), Py_EQ);
    if (equal < 0) throw nb::python_error();
    return equal == 1;
}

std::shared_ptr<Event> Event::from_python(nb::object turn, nb::object agent, nb::object type,
                                          nb::object data) {
    auto event = std::make_shared<Event>();
    event->turn_number_ = exact_int64(turn);
    event->turn_ = std::move(turn);
    event->agent_ = Value::of(agent, false);
    event->type_value_ = Value::of(type, false);
    static PyObject* const message = interned("message");
    const int is_message = PyObject_RichCompareBool(type.ptr(), message, Py_EQ);
    if (is_message < 0) throw nb::python_error();
    event->message_ = is_message == 1;
    if (PyDict_CheckExact(data.ptr())) {
        event->data_mapping_ = nb::steal<nb::object>(PyDict_Copy(data.ptr()));
        if (!event->data_mapping_) throw nb::python_error();
        if (event->message_) {
            event->read_fields(event->data_mapping_);
            event->kept_ = true;
        }
        event->read_nested();
    } else if (is_mapping(data)) {
        event->data_mapping_ = data;
    }
    if (event->data_mapping_) {
        event->data_ = data_view(event->data_mapping_);
    } else {
        event->data_ = std::move(data);
    }
    return event;
}

std::shared_ptr<Event> Event::read_message(nb::handle object) {
    if (is_trace_event(object)) {
        const std::shared_ptr<Event>* held = event_in(object);
        if (held != nullptr && (*held)->kept_) return *held;
    }
    static PyObject* const data_name = interned("data");
    static PyObject* const agent_name = interned("agent");
    auto event = std::make_shared<Event>();
    event->message_ = true;
    event->kept_ = true;
    const Value data = attribute(object, data_name, false);
    if (data.kind() == Value::Kind::Error) {
        event->sender_ = event->receiver_ = event->content_ = data;
    } else {
        event->read_fields(data.object());
    }
    event->agent_ = attribute(object, agent_name, false);
    if (event->sender_.is_absent()) event->read_agent_truth();
    event->read_turn(object);
    return event;
}

std::shared_ptr<Event> Event::read_event(nb::handle object) {
    static PyObject* const type_name = interned("type");
    static PyObject* const agent_name = interned("agent");
    static PyObject* const data_name = interned("data");
    auto event = std::make_shared<Event>();
    event->type_value_ = attribute(object, type_name, false);
    event->agent_ = attribute(object, agent_name, false);
    event->read_turn(object);
    const Value data = attribute(object, data_name, false);
    if (data.kind() == Value::Kind::Error) {
        event->errors().data = data;
    } else {
        event->data_ = data.object();
    }
    return event;
}

std::shared_ptr<Event> Event::read_record(nb::handle object) {
    std::shared_ptr<Event> event = read_event(object);
    const Value& type = event->type_value();
    if (type.is_error()) type.raise();
    if (type.is_plain_text()) {
        event->message_ = type.text() == "message";
    } else {
        static PyObject* const message = interned("message");
        const int is_message = PyObject_RichCompareBool(type.object().ptr(), message, Py_EQ);
        if (is_message < 0) throw nb::python_error();
        event->message_ = is_message == 1;
    }
    return event;
}

void Event::init_from_file(const LineSource& source, std::string_view line, std::int64_t turn,
                           Value agent, Value type, Value sender, Value receiver, Value content,
                           const StoredText* stored, MetadataDone metadata) {
    source_ = &source;
    line_ = line;
    turn_number_ = turn;
    agent_ = std::move(agent);
    message_ = type.text() == "message";
    type_value_ = std::move(type);
    kept_ = true;
    sender_ = std::move(sender);
    receiver_ = std::move(receiver);
    content_ = std::move(content);
    stored_content_ = stored;
    metadata_done_ = metadata;
    if (sender_.is_absent()) read_agent_truth();
}

Event::ReadErrors& Event::errors() {
    if (!errors_) errors_ = std::make_unique<ReadErrors>();
    return *errors_;
}

void Event::read_turn(nb::handle object) {
    static PyObject* const turn_name = interned("turn");
    const Value turn = attribute(object, turn_name, false);
    if (turn.kind() == Value::Kind::Error) {
        errors().turn = turn;
        return;
    }
    turn_ = turn.object();
    turn_number_ = exact_int64(turn_);
}

void Event::read_fields(nb::handle data) {
    static PyObject* const sender = interned("sender");
    static PyObject* const receiver = interned("receiver");
    static PyObject* const content = interned("content");
    sender_ = field_of(data, sender, false);
    receiver_ = field_of(data, receiver, false);
    content_ = field_of(data, content, true);
    store_content();
    if (sender_.is_absent()) read_agent_truth();
}

// The metadata or state of the dict copy, which cannot change: the object a check then reads it
// from. A lookup that raises (a key's __eq__) leaves it to be read through Python at every check.
void Event::read_nested() {
    static PyObject* const metadata = interned("metadata");
    static PyObject* const state = interned("state");
    PyObject* found = PyDict_GetItemWithError(data_mapping_.ptr(), message_ ? metadata : state);
    if (found == nullptr && PyErr_Occurred()) {
        PyErr_Clear();
        return;
    }
    nested_ = nb::borrow<nb::object>(found);
    nested_kept_ = true;
}

void Event::prefetch_nested_entries() const {
    PyObject* nested = nested_.ptr();
    if (nested == nullptr || !PyDict_CheckExact(nested)) return;
    const auto* keys =
        reinterpret_cast<const char*>(reinterpret_cast<PyDictObject*>(nested)->ma_keys);
    // The header and the entries of a small dict.
    for (std::size_t at = 0; at < 192; at += 64) prefetch_line(keys + at);
}

bool Event::kept_state(nb::object& state) const {
    if (message_ || !nested_kept_) return false;
    state = nested_;
    return true;
}

std::optional<bool> Event::metadata_done() const {
    // Data made from the file's line may have been changed since.
    if (source_ != nullptr && data_) return std::nullopt;
    if (nested_kept_ && message_) {
        if (nested_ && !PyDict_CheckExact(nested_.ptr())) return std::nullopt;
        return done_in_metadata(nested_.ptr());
    }
    switch (metadata_done_) {
        case MetadataDone::Absent:
        case MetadataDone::NotDone:
            return false;
        case MetadataDone::Done:
            return true;
        case MetadataDone::Unread:
            break;
    }
    return std::nullopt;
}

bool Event::surely_not_done() const {
    if (source_ != nullptr && data_) return false;
    if (nested_kept_ && message_) return surely_empty(nested_.ptr());
    return metadata_done_ == MetadataDone::Absent || metadata_done_ == MetadataDone::NotDone;
}

bool Event::done_in_metadata(PyObject* metadata) {
    if (metadata == nullptr || PyDict_GET_SIZE(metadata) == 0) return false;
    static PyObject* const done = interned("done");
    PyObject* found = PyDict_GetItemWithError(metadata, done);
    if (found == nullptr && PyErr_Occurred()) throw nb::python_error();
    return found == Py_True;
}

bool Event::kept_metadata(PyObject*& metadata) const {
    if (!message_ || !nested_kept_ || source_ != nullptr ||
        (nested_ && !PyDict_CheckExact(nested_.ptr()))) {
        return false;
    }
    metadata = nested_.ptr();
    return true;
}

FileFields Event::plain_fields(std::string_view key, const FieldVisitor& visit) const {
    if (source_ == nullptr || data_) return FileFields::Unread;
    return source_->plain_fields(line_, key, visit);
}

// A text content is copied next to the contents of the events made before it, where walks read
// it in order.
void Event::store_content() {
    if (!content_.is_text()) return;
    auto [stored, chunk] = kit::store_content(content_.text());
    stored_content_ = stored;
    content_chunk_ = std::move(chunk);
    content_.keep_text_at(stored->text());
}

// Whether a missing sender falls back to the agent: only a non-empty one counts.
void Event::read_agent_truth() {
    switch (agent_.kind()) {
        case Value::Kind::Text:
            agent_truth_ = agent_.text().empty() ? AgentTruth::False : AgentTruth::True;
            return;
        case Value::Kind::Error:
            agent_truth_ = AgentTruth::Error;
            errors().agent_truth = agent_;
            return;
        default:
            break;
    }
    const int truth = agent_.is_absent() ? 0 : PyObject_IsTrue(agent_.object().ptr());
    if (truth < 0) {
        agent_truth_ = AgentTruth::Error;
        errors().agent_truth = Value::of_error();
        return;
    }
    agent_truth_ = truth == 1 ? AgentTruth::True : AgentTruth::False;
}

nb::object Event::turn() const {
    if (errors_ && errors_->turn.is_error()) errors_->turn.raise();
    if (!turn_) turn_ = nb::int_(*turn_number_);
    return turn_;
}

nb::object Event::data() const {
    if (errors_ && errors_->data.is_error()) errors_->data.raise();
    if (!data_ && source_ != nullptr) {
        data_mapping_ = source_->data_of(line_);
        data_ = data_view(data_mapping_);
    }
    return data_;
}

nb::object Event::data_mapping() const {
    data();
    return data_mapping_;
}

int Event::traverse(visitproc visit, void* arg) const {
    for (const Value* value : {&content_, &sender_, &receiver_, &agent_, &type_value_}) {
        if (const int failed = value->traverse(visit, arg)) return failed;
    }
    if (errors_) {
        for (const Value* value : {&errors_->agent_truth, &errors_->turn, &errors_->data}) {
            if (const int failed = value->traverse(visit, arg)) return failed;
        }
    }
    Py_VISIT(data_.ptr());
    Py_VISIT(nested_.ptr());
    Py_VISIT(turn_.ptr());
    Py_VISIT(data_mapping_.ptr());
    return 0;
}

const Value& Event::sender_or_agent() const {
    if (!sender_.is_absent()) return sender_;
    switch (agent_truth_) {
        case AgentTruth::True:
            return agent_;
        case AgentTruth::Error:
            return errors_->agent_truth;
        default:
            return Value::empty_text();
    }
}

namespace {

// The types korvale.trace defines: registered by it, imported from it by any other module.
PyTypeObject* registered_event_type = nullptr;
PyTypeObject* registered_data_view_type = nullptr;

PyTypeObject* trace_type(PyTypeObject*& registered, const char* name) {
    if (registered == nullptr) {
        registered = reinterpret_cast<PyTypeObject*>(keep_attribute("korvale.trace", name).ptr());
    }
    return registered;
}

}  // namespace

void register_event_type(PyTypeObject* type) {
    registered_event_type = type;
}

PyTypeObject* event_type() {
    return trace_type(registered_event_type, "TraceEvent");
}

void register_data_view_type(PyTypeObject* type) {
    registered_data_view_type = type;
}

PyTypeObject* data_view_type() {
    return trace_type(registered_data_view_type, "EventData");
}

nb::object data_view(nb::object mapping) {
    PyTypeObject* type = data_view_type();
    auto view = nb::steal<nb::object>(type->tp_alloc(type, 0));
    if (!view) throw nb::python_error();
    reinterpret_cast<DataViewObject*>(view.ptr())->mapping = mapping.release().ptr();
    return view;
}

bool is_trace_event(nb::handle object) {
    return Py_TYPE(object.ptr()) == event_type() &&
           reinterpret_cast<EventObject*>(object.ptr())->event != nullptr;
}

const std::shared_ptr<Event>* event_in(nb::handle object) {
    if (!PyObject_TypeCheck(object.ptr(), event_type())) return nullptr;
    return reinterpret_cast<EventObject*>(object.ptr())->event;
}

void attach_event(EventObject* object, std::shared_ptr<Event> event) {
    nb::object turn = event->turn();
    nb::object agent = event->agent();
    nb::object type = event->type();
    nb::object data = event->data();
    object->turn = turn.release().ptr();
    object->agent = agent.release().ptr();
    object->type = type.release().ptr();
    object->data = data.release().ptr();
    event->object_ = reinterpret_cast<PyObject*>(object);
    object->event = new std::shared_ptr<Event>(std::move(event));
}

void release_event_object(PyObject* object) {
    auto* held = reinterpret_cast<EventObject*>(object);
    if (held->event == nullptr) return;
    if ((*held->event)->object_ == object) (*held->event)->object_ = nullptr;
    delete held->event;
    held->event = nullptr;
}

int traverse_event_object(PyObject* object, visitproc visit, void* arg) {
    auto* held = reinterpret_cast<EventObject*>(object);
    Py_VISIT(held->turn);
    Py_VISIT(held->agent);
    Py_VISIT(held->type);
    Py_VISIT(held->data);
    // Shared, the event's objects are held by the other holder too, which the collector does not
    // see: reporting them here would let it clear what that holder still reads.
    if (held->event != nullptr && held->event->use_count() == 1) {
        if (const int failed = (*held->event)->traverse(visit, arg)) return failed;
    }
    return 0;
}

void clear_event_object(PyObject* object) {
    auto* held = reinterpret_cast<EventObject*>(object);
    Py_CLEAR(held->turn);
    Py_CLEAR(held->agent);
    Py_CLEAR(held->type);
    Py_CLEAR(held->data);
    // The last holder's event goes with it, and with it what it holds.
    release_event_object(object);
}

void raise_not_initialised(nb::handle object, const char* base) {
    const std::string own =
        utf8(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(object.ptr()))).attr("__name__"));
    std::string message = own + " object is not initialised: ";
    message += own == base ? std::string("its __init__ did not run")
                           : std::string(base) + ".__init__ did not run (call super().__init__)";
    throw type_error(message);
}

nb::object event_object(const std::shared_ptr<Event>& event) {
    if (event->object_ != nullptr) return nb::borrow<nb::object>(event->object_);
    PyTypeObject* type = event_type();
    auto object = nb::steal<nb::object>(type->tp_alloc(type, 0));
    if (!object) throw nb::python_error();
    attach_event(reinterpret_cast<EventObject*>(object.ptr()), event);
    return object;
}

}  // namespace kit
