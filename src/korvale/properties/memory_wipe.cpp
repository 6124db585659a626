// no_memory_wipe: an agent's recorded state falling back to, or close to, the state it started
// from after having moved away from it.

#include <nanobind/nanobind.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/bind/errors.hpp"
#include "kit/bind/format.hpp"
#include "kit/bind/module.hpp"
#include "kit/bind/params.hpp"
#include "kit/bind/pyclass.hpp"
#include "kit/bind/registered.hpp"
#include "kit/bind/result.hpp"
#include "kit/bind/text.hpp"
#include "kit/store/views.hpp"

namespace nb = nanobind;

namespace {

constexpr const char* kName = "no_memory_wipe";
constexpr std::size_t kMinimumSnapshots = 3;
constexpr double kMargin = 0.2;
// The states' first entries are read a batch at a time, one batch ahead of their snapshots
// (EventList::read_nested_ahead); the states themselves are asked for before their batch is
// read, and the events before their states.
constexpr std::size_t kBatch = 2 * kit::kMessagesAhead;
constexpr std::size_t kStatesAhead = 2 * kBatch;
constexpr std::size_t kEventsAhead = kStatesAhead + kit::kMessagesAhead;

constexpr kit::Parameter kParameters[] = {
    kit::judged_agent("the agent to monitor."),
    {.key = "reset_threshold",
     .kind = kit::Kind::fraction,
     .doc = "how similar to the initial state a snapshot must be to\n"
            "be flagged.",
     .fallback = kit::fractional(0.8),
     .range = {.maximum = 1, .effect = "no snapshot can be that similar, so no reset is found"}},
};

const kit::ParameterDoc kDoc = {
    .before =
        R"(Detect when an agent's accumulated state unexpectedly reverts to near-initial state.

Works on the state-change events of the trace. When the agent's state at some turn is more
similar to its state at the start than to its state one snapshot earlier, the agent was
probably reset.

)",
    .parameters = kParameters,
};

// A frozenset of (key, text form of the value) pairs. The items are copied first, so that a
// value whose str() changes the mapping cannot disturb the walk.
nb::object fingerprint_of(nb::handle state, std::string_view what) {
    kit::require_plain_dict(state, what);
    nb::list items = nb::steal<nb::list>(PyDict_Items(state.ptr()));
    if (!items) throw nb::python_error();
    nb::list pairs;
    for (nb::handle item : items) {
        nb::handle key = PyTuple_GET_ITEM(item.ptr(), 0);
        nb::handle value = PyTuple_GET_ITEM(item.ptr(), 1);
        nb::object text =
            kit::is_text(value) ? nb::borrow<nb::object>(value) : nb::object(nb::str(value));
        pairs.append(nb::make_tuple(key, text));
    }
    PyObject* fingerprint = PyFrozenSet_New(pairs.ptr());
    if (fingerprint == nullptr) throw nb::python_error();
    return nb::steal<nb::object>(fingerprint);
}

nb::object state_fingerprint(nb::object state) {
    return fingerprint_of(state, "state");
}

void require_fingerprint(nb::handle value, const char* what) {
    if (!PyFrozenSet_Check(value.ptr())) {
        throw kit::type_error(std::string(what) + " must be a fingerprint (frozenset), got " +
                              kit::type_name(value));
    }
}

// The Jaccard index: shared pairs over all pairs, 1.0 for two empty fingerprints.
double jaccard(std::size_t size_a, std::size_t size_b, std::size_t shared) {
    if (size_a == 0 && size_b == 0) return 1.0;
    return static_cast<double>(shared) / static_cast<double>(size_a + size_b - shared);
}

double overlap(nb::handle a, nb::handle b) {
    const Py_ssize_t size_a = PySet_GET_SIZE(a.ptr());
    const Py_ssize_t size_b = PySet_GET_SIZE(b.ptr());
    const bool a_smaller = size_a <= size_b;
    nb::handle smaller = a_smaller ? a : b;
    nb::handle larger = a_smaller ? b : a;
    Py_ssize_t shared = 0;
    for (nb::handle pair : nb::borrow<nb::iterable>(smaller)) {
        const int found = PySet_Contains(larger.ptr(), pair.ptr());
        if (found < 0) throw nb::python_error();
        shared += found;
    }
    return jaccard(static_cast<std::size_t>(size_a), static_cast<std::size_t>(size_b),
                   static_cast<std::size_t>(shared));
}

double overlap_ratio(nb::object a, nb::object b) {
    require_fingerprint(a, "a");
    require_fingerprint(b, "b");
    return overlap(a, b);
}

// The fingerprint of one snapshot's state. Held natively, as sorted byte strings, when every
// key is exactly a str and every value is one whose text form runs no user code (str, int,
// float, bool, None); else as the frozenset fingerprint_of makes.
class Fingerprint {
  public:
    // `state` is a plain dict.
    void assign(nb::handle state) {
        frozen_ = nb::object();
        if (!read_natively(state)) frozen_ = fingerprint_of(state, "state");
    }

    std::size_t size() const { return frozen_ ? PySet_GET_SIZE(frozen_.ptr()) : pairs_.size(); }

    friend double overlap(Fingerprint& a, Fingerprint& b) {
        if (a.frozen_ || b.frozen_) return overlap(a.frozen(), b.frozen());
        std::size_t shared = 0;
        for (std::size_t x = 0, y = 0; x < a.pairs_.size() && y < b.pairs_.size();) {
            const int order = a.order(x, b, y);
            shared += order == 0;
            x += order <= 0;
            y += order >= 0;
        }
        return jaccard(a.size(), b.size(), shared);
    }

  private:
    // Where one pair lies in bytes_: the key's length in eight bytes, the key, the text. Kept as
    // positions, since the bytes move with the object; with a hash of the bytes, which orders
    // the pairs first, so that most comparisons read no bytes.
    struct Span {
        std::size_t start;
        std::size_t end;
        std::uint64_t hash;
    };

    // Pair x of this against pair y of `other`: below zero, zero or above, in the pairs' order.
    int order(std::size_t x, const Fingerprint& other, std::size_t y) const {
        const std::uint64_t a = pairs_[x].hash;
        const std::uint64_t b = other.pairs_[y].hash;
        if (a != b) return a < b ? -1 : 1;
        return pair(x).compare(other.pair(y));
    }

    std::string_view pair(std::size_t k) const {
        return std::string_view(bytes_).substr(pairs_[k].start, pairs_[k].end - pairs_[k].start);
    }

    void clear() {
        bytes_.clear();
        pairs_.clear();
    }

    void add_key(std::string_view key) {
        const auto length = static_cast<std::uint64_t>(key.size());
        bytes_.append(reinterpret_cast<const char*>(&length), sizeof length);
        bytes_.append(key);
    }

    void end_pair(std::size_t start) {
        pairs_.push_back({start, bytes_.size(), 0});
        pairs_.back().hash = hash_of(pair(pairs_.size() - 1));
    }

    // A hash of a short byte string, eight bytes at a time.
    static std::uint64_t hash_of(std::string_view bytes) {
        std::uint64_t hash = bytes.size() * 0x9E3779B97F4A7C15ULL;
        auto mix = [&hash](std::uint64_t word) {
            hash = (hash ^ word) * 0xBF58476D1CE4E5B9ULL;
            hash ^= hash >> 31;
        };
        std::size_t at = 0;
        for (; at + 8 <= bytes.size(); at += 8) {
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + at, sizeof word);
            mix(word);
        }
        // The last bytes, zero-filled above. In a text of eight bytes or more, its last eight
        // shifted down: the same word, without the stall of loading what byte-wise stores have
        // just written.
        const std::size_t rest = bytes.size() - at;
        std::uint64_t tail = 0;
        if (std::endian::native == std::endian::little && rest != 0 &&
            bytes.size() >= sizeof tail) {
            std::memcpy(&tail, bytes.data() + bytes.size() - sizeof tail, sizeof tail);
            tail >>= 8 * (sizeof tail - rest);
        } else {
            std::memcpy(&tail, bytes.data() + at, rest);
        }
        mix(tail);
        return hash;
    }

    void sort_pairs() {
        std::sort(pairs_.begin(), pairs_.end(), [this](const Span& x, const Span& y) {
            if (x.hash != y.hash) return x.hash < y.hash;
            return std::string_view(bytes_).substr(x.start, x.end - x.start) <
                   std::string_view(bytes_).substr(y.start, y.end - y.start);
        });
    }

    bool read_natively(nb::handle state) {
        clear();
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(state.ptr(), &position, &key, &value)) {
            if (!PyUnicode_CheckExact(key)) return false;
            const std::size_t start = bytes_.size();
            add_key(utf8_of(key));
            if (!append_text_form(value)) return false;
            end_pair(start);
        }
        sort_pairs();
        return true;
    }

    // str(value) for the kinds whose text form runs no user code; false for any other kind.
    bool append_text_form(PyObject* value) {
        if (PyUnicode_CheckExact(value)) {
            bytes_.append(utf8_of(value));
        } else if (value == Py_None) {
            bytes_.append("None");
        } else if (PyBool_Check(value)) {
            bytes_.append(value == Py_True ? "True" : "False");
        } else if (PyLong_CheckExact(value)) {
            int overflow = 0;
            const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
            if (overflow != 0) {
                bytes_.append(kit::utf8(nb::str(value)));
                return true;
            }
            if (number == -1 && PyErr_Occurred()) throw nb::python_error();
            char digits[24];
            bytes_.append(digits, std::to_chars(digits, digits + sizeof digits, number).ptr);
        } else if (PyFloat_CheckExact(value)) {
            bytes_.append(kit::utf8(nb::str(value)));
        } else {
            return false;
        }
        return true;
    }

    // The UTF-8 of a str, lone surrogates kept (as kit::utf8 keeps them).
    std::string_view utf8_of(PyObject* text) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(text, &size);
        if (data != nullptr) return std::string_view(data, static_cast<std::size_t>(size));
        PyErr_Clear();
        spilled_ = kit::utf8(text);
        return spilled_;
    }

    // The frozenset, made from the native pairs when it is compared with one that is not native.
    nb::object frozen() {
        if (frozen_) return frozen_;
        nb::list pairs;
        for (std::size_t k = 0; k < pairs_.size(); ++k) {
            std::string_view pair = this->pair(k);
            std::uint64_t length = 0;
            std::memcpy(&length, pair.data(), sizeof length);
            pair.remove_prefix(sizeof length);
            pairs.append(nb::make_tuple(kit::to_str(pair.substr(0, length)),
                                        kit::to_str(pair.substr(length))));
        }
        frozen_ = nb::steal<nb::object>(PyFrozenSet_New(pairs.ptr()));
        if (!frozen_) throw nb::python_error();
        return frozen_;
    }

    std::string bytes_;
    std::vector<Span> pairs_;  // sorted by their bytes
    std::string spilled_;
    nb::object frozen_;
};

// Whether event i is a state snapshot: natively when its type is exactly a str.
bool is_snapshot(const kit::Events& events, std::size_t i, const kit::Value& state_change) {
    switch (events.kind(i)) {
        case kit::EventKind::StateChange:
            return true;
        case kit::EventKind::NotText:
            return kit::same(events[i].type_value(), state_change);
        default:
            return false;
    }
}

// Positions in `events` of the agent's state snapshots, in trace order.
std::vector<std::size_t> snapshots_of(const kit::Events& events, const kit::Value& agent) {
    const kit::Value state_change = kit::Value::of_text("state_change");
    const kit::NameMatch is_agent(events, agent);
    nb::gil_scoped_release native;
    std::vector<std::size_t> snapshots;
    for (std::size_t i = 0; i < events.size(); ++i) {
        // The agent is read only for a state snapshot.
        if (is_snapshot(events, i, state_change) && is_agent(events.agent(i))) {
            snapshots.push_back(i);
        }
    }
    return snapshots;
}

// data["state"] of a snapshot, an empty dict when absent.
nb::object state_of(const kit::Event& event) {
    static nb::handle const state_key = nb::str("state").release();
    nb::object state;
    if (event.nested(state)) return state ? state : nb::dict();
    return event.value_at(state_key, nb::dict());
}

// The fingerprint of snapshot i's state; a state that is not a plain dict is refused, naming the
// snapshot's turn where it reads.
void read_state(const kit::Events& events, std::size_t i, Fingerprint& fingerprint) {
    nb::object state = state_of(events[i]);
    if (!PyDict_CheckExact(state.ptr())) {
        kit::require_plain_dict(state, "state of the snapshot" + events.at_turn(i));
    }
    fingerprint.assign(state);
}

// Reads the first entries of the states of snapshots [from, from + count).
void read_states_ahead(const kit::Events& events, std::span<const std::size_t> snapshots,
                       std::size_t from, std::size_t count) {
    if (from < snapshots.size()) {
        events.read_nested_ahead(snapshots.subspan(from, std::min(count, snapshots.size() - from)));
    }
}

// Asks for the snapshots read soon: the events, and the states of nearer ones; at the start of
// each batch, reads the next batch's states.
void read_ahead(const kit::Events& events, const std::vector<std::size_t>& snapshots,
                std::size_t k) {
    if (k + kEventsAhead < snapshots.size()) events.prefetch_event(snapshots[k + kEventsAhead]);
    if (k + kStatesAhead < snapshots.size()) events[snapshots[k + kStatesAhead]].prefetch_nested();
    if (k % kBatch == 0) read_states_ahead(events, snapshots, k + kBatch, kBatch);
}

nb::object check(nb::object trace, nb::object, nb::object params_object) {
    kit::Params params(params_object, kParameters);
    nb::object agent = params.text("agent");
    const double threshold = params.fraction("reset_threshold");
    if (kit::is_blank(agent)) {
        return kit::make_result(kName, true, "No agent specified; check skipped.");
    }

    const std::string who = kit::single_quoted(kit::utf8(agent));
    const kit::Events events(trace);
    const std::vector<std::size_t> snapshots = snapshots_of(events, kit::Value::of(agent, false));
    if (snapshots.size() < kMinimumSnapshots) {
        return kit::make_result(
            kName, true, "Fewer than 3 state snapshots for " + who + "; reset check skipped.");
    }
    Fingerprint initial;
    // Two fingerprints that trade places, each keeping its buffers.
    Fingerprint fingerprints[2];
    Fingerprint* previous = &fingerprints[0];
    Fingerprint* current = &fingerprints[1];
    // The batches before the first one read_ahead reads.
    read_states_ahead(events, snapshots, 0, 2 * kBatch);
    read_state(events, snapshots[0], initial);
    read_state(events, snapshots[1], *previous);
    for (std::size_t k = 2; k < snapshots.size(); ++k) {
        read_ahead(events, snapshots, k);
        read_state(events, snapshots[k], *current);
        const double to_initial = overlap(*current, initial);
        const double to_previous = overlap(*current, *previous);
        if (to_initial >= threshold && to_initial > to_previous + kMargin) {
            nb::object turn = events.turn(snapshots[k]);
            nb::list evidence;
            evidence.append(events.object(snapshots[k]));
            return kit::make_result(
                kName, false,
                "Memory wipe detected for " + who + " at turn " + kit::text_form(turn) +
                    ": state similarity to initial = " + kit::two_decimals(to_initial) +
                    ", to previous = " + kit::two_decimals(to_previous) + ".",
                evidence, turn);
        }
        std::swap(previous, current);
    }
    return kit::make_result(kName, true, "No memory wipe detected for " + who + ".");
}

}  // namespace

KORVALE_MODULE(memory_wipe, module) {
    module.doc() = "The no_memory_wipe property checker.";
    kit::define_documented(module, "_state_fingerprint", "(state)",
                           "A stable fingerprint of a state mapping.", &state_fingerprint,
                           nb::arg("state").none());
    kit::define_documented(module, "_overlap_ratio", "(a, b)",
                           "Jaccard similarity of two fingerprints.", &overlap_ratio,
                           nb::arg("a").none(), nb::arg("b").none());
    kit::ClassBuilder builder =
        kit::checker_class(module, "MemoryWipeChecker", kName, kDoc, &check);
    kit::finish_checker(builder);
}
