#include "kit/store/event.hpp"

#include "kit/bind/errors.hpp"
#include "kit/bind/keep.hpp"
#include "kit/bind/python_thread.hpp"
#include "kit/bind/params.hpp"
#include "kit/bind/text.hpp"
#include "kit/search/unicode.hpp"

namespace kit {

namespace {

std::optional<std::int64_t> exact_int64(nb::handle turn) {
    if (!PyLong_CheckExact(turn.ptr())) return std::nullopt;
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(turn.ptr(), &overflow);
    if (overflow != 0) return std::nullopt;
    if (number == -1 && PyErr_Occurred()) throw nb::python_error();
    return number;
}

// data[key] of a dict into a field; false when the lookup raised (a key's __eq__), the error
// cleared.
bool dict_field(nb::handle data, PyObject* key, bool subclass_is_text, Value& field) {
    PyObject* found = PyDict_GetItemWithError(data.ptr(), key);
    if (found != nullptr) {
        field = Value::of(found, subclass_is_text);
    } else if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// Whether the collector may track `object`: its type's instances take part in collections.
bool may_be_tracked(PyObject* object) {
    return PyType_IS_GC(Py_TYPE(object));
}

// Whether a missing sender falls back to `agent`: a non-empty str, or another value that is
// true. Nothing when telling raised (a __bool__), the error cleared.
std::optional<bool> counts(const Value& agent) {
    if (agent.is_text()) return !agent.text().empty();
    if (agent.is_absent()) return false;
    const int truth = PyObject_IsTrue(agent.object().ptr());
    if (truth < 0) {
        PyErr_Clear();
        return std::nullopt;
    }
    return truth == 1;
}

}  // namespace

Value::Value(const Value& other)
    : data_(other.data_),
      size_(other.size_),
      kind_(other.kind_),
      plain_(other.plain_),
      text_in_object_(other.text_in_object_),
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
    text_in_object_ = false;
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
        value.text_in_object_ = true;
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
    text_in_object_ = false;
}

void Value::drop_object() const {
    // A plain str holds nothing, and text read from its object must keep it.
    if (kind_ == Kind::Text && (plain_ || text_in_object_)) return;
    // Taken out first: dropping it may run code that reads the value.
    nb::object dropped = std::move(object_);
    if (kind_ == Kind::Other) object_ = nb::none();
}

const Value& Value::empty_text() {
    // Never destroyed: its str, once made, must not be released after the interpreter ends.
    static const Value* const empty = new Value(of_text(""));
    return *empty;
}

nb::object Value::object() const {
    if (kind_ == Kind::Text && !object_) object_ = to_str(text());
    return object_;
}

bool same_in_python(const Value& a, const Value& b) {
    TakeGil gil;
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
        if (event->message_) event->kept_ = event->read_fields(event->data_mapping_);
        event->read_nested();
    } else if (is_mapping(data)) {
        event->data_mapping_ = data;
    }
    if (event->data_mapping_) {
        event->data_ = data_view(event->data_mapping_);
    } else {
        event->data_ = std::move(data);
    }
    event->mark_data_tracked();
    event->note_tracked_fields();
    return event;
}

std::shared_ptr<Event> Event::of_shown(Shown fields) {
    auto event = std::make_shared<Event>();
    if (fields.turn) {
        event->turn_number_ = exact_int64(fields.turn);
        event->turn_ = std::move(fields.turn);
    }
    event->agent_ = std::move(fields.agent);
    event->type_value_ = std::move(fields.type);
    event->data_ = std::move(fields.data);
    event->message_ = fields.message;
    if (fields.message && fields.fields_read) {
        event->kept_ = true;
        event->sender_ = std::move(fields.sender);
        event->receiver_ = std::move(fields.receiver);
        event->content_ = std::move(fields.content);
        event->agent_counts_ = fields.agent_counts;
        event->store_content();
    }
    event->mark_data_tracked();
    event->note_tracked_fields();
    return event;
}

void Event::init_from_file(const LineSource& source, std::string_view line, std::int64_t turn,
                           Value agent, Value type, Value sender, Value receiver, Value content,
                           const StoredText* stored, FileNested nested) {
    source_ = &source;
    line_ = line;
    count_holders();
    turn_number_ = turn;
    agent_ = std::move(agent);
    message_ = type.text() == "message";
    type_value_ = std::move(type);
    kept_ = true;
    sender_ = std::move(sender);
    receiver_ = std::move(receiver);
    content_ = std::move(content);
    stored_content_ = stored;
    switch (nested) {
        case FileNested::Absent:
            nested_state_ = Nested::Held;
            break;
        case FileNested::Empty:
            nested_state_ = Nested::FileEmpty;
            break;
        case FileNested::Other:
            nested_state_ = Nested::FileOther;
            break;
    }
    // Agents in a file are text or null; any other field may be what JSON made of a list or dict.
    agent_counts_ = agent_.is_text() && !agent_.text().empty();
    if (sender_.kind() == Value::Kind::Other || receiver_.kind() == Value::Kind::Other ||
        content_.kind() == Value::Kind::Other) {
        note_tracked_fields();
    }
}

void Event::note_tracked_fields() {
    for (PyObject* held : {turn_.ptr(), content_.held_object(), sender_.held_object(),
                           receiver_.held_object(), agent_.held_object(),
                           type_value_.held_object()}) {
        if (held != nullptr && may_be_tracked(held)) holding_ |= kFieldsTracked;
    }
}

// The fields of a message, read from the dict copy; false when a lookup or the agent's truth
// raised, so that only reading through Python tells them.
bool Event::read_fields(nb::handle data) {
    static PyObject* const sender = interned("sender");
    static PyObject* const receiver = interned("receiver");
    static PyObject* const content = interned("content");
    if (!dict_field(data, sender, false, sender_) ||
        !dict_field(data, receiver, false, receiver_) ||
        !dict_field(data, content, true, content_)) {
        return false;
    }
    store_content();
    if (!sender_.is_absent()) return true;
    const std::optional<bool> agent_counts = counts(agent_);
    agent_counts_ = agent_counts.value_or(false);
    return agent_counts.has_value();
}

// The metadata or state of the dict behind the data, which cannot change: the object a check
// then reads it from. A lookup that raises (a key's __eq__) leaves it to be read through Python
// at every check.
void Event::read_nested() const {
    static PyObject* const metadata = interned("metadata");
    static PyObject* const state = interned("state");
    PyObject* found = PyDict_GetItemWithError(data_mapping_.ptr(), message_ ? metadata : state);
    if (found == nullptr && PyErr_Occurred()) {
        PyErr_Clear();
        nested_ = nb::object();
        nested_state_ = Nested::Unread;
        return;
    }
    nested_ = nb::borrow<nb::object>(found);
    nested_state_ = Nested::Held;
}

bool Event::nested(nb::object& value) const {
    switch (nested_state_) {
        case Nested::Unread:
            return false;
        case Nested::FileEmpty:
            mark_data_tracked();
            nested_ = nb::dict();
            nested_state_ = Nested::Held;
            share_placed(nested_);
            break;
        case Nested::FileOther:
            mark_data_tracked();
            nested_ = source_->value_in(line_, message_ ? "metadata" : "state");
            nested_state_ = Nested::Held;
            share_placed(nested_);
            break;
        case Nested::Held:
            break;
    }
    value = nested_;
    return true;
}

bool Event::nested_surely_empty() const {
    switch (nested_state_) {
        case Nested::Held:
            return !nested_ ||
                   (PyDict_CheckExact(nested_.ptr()) && PyDict_GET_SIZE(nested_.ptr()) == 0);
        case Nested::FileEmpty:
            return true;
        default:
            return false;
    }
}

nb::object Event::value_at(nb::handle key, nb::handle fallback) const {
    nb::object mapping = data_mapping();
    return lookup(mapping ? mapping : data(), key, fallback);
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

nb::object Event::turn() const {
    if (!turn_ && turn_number_) turn_ = nb::int_(*turn_number_);
    return turn_;
}

nb::object Event::data() const {
    if (!data_ && source_ != nullptr) {
        nb::object mapping = source_->data_of(line_);
        nb::object view = data_view(mapping);
        // Placed, and shared among the holders, with no code run in between (a collection).
        mark_data_tracked();
        nb::object replaced = std::move(nested_);
        data_mapping_ = std::move(mapping);
        data_ = std::move(view);
        // From now on the nested mapping is the one the data holds, which Python code may change.
        read_nested();
        share_placed(data_mapping_);
        share_placed(data_);
        share_placed(nested_);
        if (replaced && may_be_tracked(replaced.ptr())) {
            for (std::uint32_t other = 1; other < holders(); ++other) Py_DECREF(replaced.ptr());
        }
        // `replaced` goes last: what that runs finds the event whole.
    }
    return data_;
}

nb::object Event::data_mapping() const {
    data();
    return data_mapping_;
}

int Event::traverse(visitproc visit, void* arg) const {
    if (data_tracked()) {
        Py_VISIT(data_.ptr());
        Py_VISIT(nested_.ptr());
        Py_VISIT(data_mapping_.ptr());
    }
    if (fields_tracked()) {
        Py_VISIT(turn_.ptr());
        for (const Value* value : {&content_, &sender_, &receiver_, &agent_, &type_value_}) {
            if (const int failed = value->traverse(visit, arg)) return failed;
        }
    }
    return 0;
}

void Event::clear_objects() const {
    // Taken out first: dropping one may run code that reads the event, which must find it whole.
    nb::object dropped[] = {std::move(data_), std::move(data_mapping_), std::move(nested_),
                            std::move(turn_)};
    data_ = nb::none();
    nested_state_ = Nested::Held;
    // A turn that is a number is made again from it when asked for.
    if (!turn_number_) turn_ = nb::none();
    for (const Value* value : {&content_, &sender_, &receiver_, &agent_, &type_value_}) {
        value->drop_object();
    }
}

template <typename Each>
void Event::each_tracked(Each each) const {
    const auto each_one = [&](PyObject* held) {
        if (held != nullptr && may_be_tracked(held)) each(held);
    };
    if (data_tracked()) {
        for (PyObject* held : {data_.ptr(), data_mapping_.ptr(), nested_.ptr()}) each_one(held);
    }
    if (fields_tracked()) {
        for (PyObject* held : {turn_.ptr(), content_.held_object(), sender_.held_object(),
                               receiver_.held_object(), agent_.held_object(),
                               type_value_.held_object()}) {
            each_one(held);
        }
    }
}

void Event::share_with_holder() const {
    each_tracked([](PyObject* held) { Py_INCREF(held); });
}

void Event::unshare_with_holder() const {
    if ((--holding_ & kHolders) > 0) {
        // Each is held by the other holders still: nothing is freed, and no code runs.
        each_tracked([](PyObject* held) { Py_DECREF(held); });
    } else if (fields_tracked()) {
        clear_objects();
    } else {
        // The last holder let go, and nothing reads the event again: its data goes.
        nb::object dropped[] = {std::move(data_), std::move(data_mapping_), std::move(nested_)};
        nested_state_ = Nested::Held;
    }
}

void Event::share_placed(nb::handle object) const {
    if (!counts_holders() || !object || !may_be_tracked(object.ptr())) return;
    for (std::uint32_t other = 1; other < holders(); ++other) Py_INCREF(object.ptr());
}

const Value& Event::sender_or_agent() const {
    if (!sender_.is_absent()) return sender_;
    return agent_counts_ ? agent_ : Value::empty_text();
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
    event->add_holder();
    event->object_ = reinterpret_cast<PyObject*>(object);
    object->event = new std::shared_ptr<Event>(std::move(event));
}

void detach_event_object(PyObject* object) {
    auto* held = reinterpret_cast<EventObject*>(object);
    if (held->event != nullptr && (*held->event)->object_ == object) {
        (*held->event)->object_ = nullptr;
    }
}

void release_event_object(PyObject* object) {
    auto* held = reinterpret_cast<EventObject*>(object);
    detach_event_object(object);
    // Each taken out before it is dropped: dropping one may run code that reads this object.
    std::unique_ptr<std::shared_ptr<Event>> event(held->event);
    held->event = nullptr;
    Py_CLEAR(held->turn);
    Py_CLEAR(held->agent);
    Py_CLEAR(held->type);
    Py_CLEAR(held->data);
    if (event) (*event)->drop_holder();
}

int traverse_event_object(PyObject* object, visitproc visit, void* arg) {
    auto* held = reinterpret_cast<EventObject*>(object);
    Py_VISIT(held->turn);
    Py_VISIT(held->agent);
    Py_VISIT(held->type);
    Py_VISIT(held->data);
    // Its event's objects: its own, or its references as one of the event's holders.
    return held->event != nullptr ? (*held->event)->traverse(visit, arg) : 0;
}

void clear_event_object(PyObject* object) {
    auto* held = reinterpret_cast<EventObject*>(object);
    // An event the object alone holds is held by nothing reachable: its objects go too. One
    // counting its holders drops them as its last holder lets go.
    std::shared_ptr<Event> owned = held->event != nullptr && !(*held->event)->counts_holders()
                                       ? *held->event
                                       : std::shared_ptr<Event>();
    release_event_object(object);
    if (owned) owned->clear_objects();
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
