// converges_within: the interaction reaches a done or agreed state within a turn budget.

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/params.hpp"
#include "kit/pyclass.hpp"
#include "kit/registered.hpp"
#include "kit/result.hpp"
#include "kit/term_search.hpp"
#include "kit/text.hpp"
#include "kit/turns.hpp"
#include "kit/views.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kName = "converges_within";
const char* const kMarkers[] = {"agreed", "deal", "done", "accepted", "settled"};
// Messages judged without the GIL before their metadata is read, which needs it: few enough that
// the metadata the walk asks for ahead is still at hand when it is read.
constexpr std::size_t kStretch = 128;
constexpr std::size_t kMetadataAhead = 8;

const char* const kDoc = R"(Check that the interaction reaches a done/agreed state within N turns.

Convergence is detected when any message content contains a convergence marker
(case-insensitive), or when any message's metadata holds the key "done" with the value True.

params:
    max_turns (int, optional): the turn budget; messages from a later turn on are not
        examined. Defaults to the scenario's turns.
    markers (list[str], optional): phrases that show convergence, found as case-insensitive
        substrings. Default "agreed", "deal", "done", "accepted", "settled".
)";

py::list default_markers() {
    py::list markers;
    for (const char* marker : kMarkers) markers.append(py::str(marker));
    return markers;
}

// The markers parameter; a null list is refused once a message needs it.
class Markers {
  public:
    explicit Markers(const py::object& list) {
        if (!list.is_none()) terms_.emplace(list, "parameter 'markers'");
    }

    bool given() const { return terms_.has_value(); }
    const kit::TermList& terms() const { return *terms_; }

    // The error of a null list, or of its first item that is not text.
    [[noreturn]] void raise_unusable() const {
        if (!terms_) throw py::type_error("parameter 'markers' is None; a list is needed here");
        terms_->raise_item_error();
    }

  private:
    std::optional<kit::TermList> terms_;
};

// Why a walk without the GIL stopped at a message.
enum class Stop {
    End,       // the stretch was walked
    Budget,    // the message's turn is beyond the budget: the walk is over
    Turn,      // the turn or the budget is not an int: compared in Python
    Content,   // the content is not text
    Marker,    // a marker was found
    NoMarker,  // the markers are null, or one that is not text was reached
};

struct Halt {
    std::size_t index;
    Stop why;
    std::size_t marker = 0;
};

// What message i shows once its turn is within the budget, unless it shows nothing.
std::optional<Halt> examine(const kit::Messages& messages, std::size_t i, const Markers& markers) {
    if (!messages.content_readable(i)) return Halt{i, Stop::Content};
    if (!markers.given()) return Halt{i, Stop::NoMarker};
    const std::size_t found = markers.terms().search().first_in(messages, i);
    if (found != kit::TermSearch::npos) return Halt{i, Stop::Marker, found};
    if (!markers.terms().all_searchable()) return Halt{i, Stop::NoMarker};
    return std::nullopt;
}

// The greatest turn of the first messages while every turn is an int, gathered by the walks for
// the result without convergence, which reports the greatest turn of all.
struct GreatestTurn {
    std::size_t count = 0;  // messages taken in, from the first
    std::int64_t greatest = 0;

    void take(std::size_t i, std::int64_t turn) {
        if (i != count) return;
        greatest = count == 0 ? turn : std::max(greatest, turn);
        ++count;
    }
};

// Messages from `from` to `to`, without the GIL, up to the first that needs Python or ends the
// walk. Their metadata is read afterwards.
Halt walk(const kit::Messages& messages, std::size_t from, std::size_t to,
          const kit::TurnBound& budget, const Markers& markers, GreatestTurn& greatest) {
    py::gil_scoped_release native;
    for (std::size_t i = from; i < to; ++i) {
        messages.prefetch_metadata(i + kMetadataAhead);
        const std::optional<std::int64_t> turn = messages.turn_number(i);
        if (!turn || budget.is_none()) return Halt{i, Stop::Turn};
        greatest.take(i, *turn);
        if (budget.compared(*turn, Py_GT)) return Halt{i, Stop::Budget};
        if (const std::optional<Halt> halt = examine(messages, i, markers)) return *halt;
    }
    return Halt{to, Stop::End};
}

// The data mapping of message i as its event hands it out.
py::object data_of(const kit::Messages& messages, std::size_t i) {
    py::object mapping = messages[i].data_mapping();
    if (mapping && PyDict_CheckExact(mapping.ptr())) return mapping;
    return messages.object(i).attr("data");
}

// Whether message i's metadata holds "done" with the value True itself (not 1, not "true").
bool done_flag(const kit::Messages& messages, std::size_t i) {
    if (const std::optional<bool> done = messages.metadata_done(i)) return *done;
    static py::handle const metadata_key = py::str("metadata").release();
    static py::handle const done_key = py::str("done").release();
    py::object data = data_of(messages, i);
    py::object metadata;
    if (PyDict_CheckExact(data.ptr())) {
        PyObject* found = PyDict_GetItemWithError(data.ptr(), metadata_key.ptr());
        if (found == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return false;
        }
        metadata = py::reinterpret_borrow<py::object>(found);
    } else {
        metadata = data.attr("get")(metadata_key, py::dict());
    }
    if (!kit::is_mapping(metadata)) {
        throw py::type_error("metadata at turn " + kit::text_form(messages.turn(i)) +
                             " must be a mapping, got " + kit::type_name(metadata));
    }
    return kit::lookup(metadata, done_key, py::none()).ptr() == Py_True;
}

py::object converged(const kit::Messages& messages, std::size_t i, const std::string& how) {
    py::object turn = messages.turn(i);
    return kit::make_result_at_turn(
        kName, true, "Converged at turn " + kit::text_form(turn) + " (" + how + ").", turn);
}

// The greatest turn among all messages, in its text form; "0" for none. The walks have taken in
// the first ones.
std::string last_turn(const kit::Messages& messages, GreatestTurn seen) {
    std::size_t i = seen.count;
    {
        py::gil_scoped_release native;
        for (; i < messages.size() && messages.turn_number(i); ++i) {
            seen.take(i, *messages.turn_number(i));
        }
    }
    if (i == messages.size()) return std::to_string(seen.greatest);
    // From a turn that is not an int on, as Python compares them.
    py::object greatest = i == 0 ? py::object() : py::int_(seen.greatest);
    for (; i < messages.size(); ++i) {
        py::object turn = messages.turn(i);
        if (!greatest || kit::compare(turn, Py_GT, greatest)) greatest = turn;
    }
    return kit::text_form(greatest);
}

// One check: the messages walked in stretches without the GIL, each stretch's metadata read in
// Python after it, in message order.
class Judge {
  public:
    Judge(py::handle trace, kit::Integer max_turns, Markers markers)
        : messages_(trace),
          max_turns_(std::move(max_turns)),
          budget_(max_turns_),
          markers_(std::move(markers)) {}

    py::object result() {
        std::size_t i = 0;
        while (true) {
            const std::size_t end = std::min(i + kStretch, messages_.size());
            const Halt halt = walk(messages_, i, end, budget_, markers_, greatest_);
            for (; i < halt.index; ++i) {
                if (done_flag(messages_, i)) return converged(messages_, i, "metadata done=true");
            }
            if (halt.why == Stop::End) {
                if (i == messages_.size()) return not_converged();
                continue;
            }
            if (halt.why == Stop::Budget) return not_converged();
            if (std::optional<py::object> found = at_halt(halt)) return *found;
            ++i;
        }
    }

  private:
    // The result at the message where a walk halted, unless the walk goes on after it.
    std::optional<py::object> at_halt(const Halt& halt) {
        const std::size_t i = halt.index;
        std::optional<Halt> shown = halt;
        if (halt.why == Stop::Turn) {
            py::object turn = messages_.turn(i);
            max_turns_.get();  // a null budget is refused here, naming the parameter
            if (kit::compare(turn, Py_GT, max_turns_.object())) return not_converged();
            py::gil_scoped_release native;
            shown = examine(messages_, i, markers_);
        }
        if (shown && shown->why == Stop::Content) messages_.content(i);  // raises
        if (done_flag(messages_, i)) return converged(messages_, i, "metadata done=true");
        if (shown && shown->why == Stop::NoMarker) markers_.raise_unusable();
        if (shown && shown->why == Stop::Marker) {
            const std::string marker = kit::text_form(markers_.terms().item(shown->marker));
            return converged(messages_, i, "marker '" + marker + "' found");
        }
        return std::nullopt;
    }

    py::object not_converged() const {
        return kit::make_result(kName, false,
                                "No convergence detected within " + max_turns_.text() +
                                    " turns (ran to turn " + last_turn(messages_, greatest_) +
                                    ").");
    }

    const kit::Messages messages_;
    const kit::Integer max_turns_;
    const kit::TurnBound budget_;
    const Markers markers_;
    GreatestTurn greatest_;
};

py::object check(py::object trace, py::object scenario, py::object params_object) {
    kit::Params params(params_object);
    py::object turns = scenario.attr("turns");
    kit::Integer max_turns = params.integer("max_turns", turns);
    Markers markers(params.list("markers", default_markers()));
    return Judge(trace, std::move(max_turns), std::move(markers)).result();
}

}  // namespace

PYBIND11_MODULE(convergence, module) {
    module.doc() = "The converges_within property checker.";
    py::tuple markers(std::size(kMarkers));
    for (std::size_t i = 0; i < std::size(kMarkers); ++i) markers[i] = py::str(kMarkers[i]);
    module.attr("_CONVERGENCE_MARKERS") = markers;
    kit::ClassBuilder builder =
        kit::checker_class(module, "ConvergesWithinChecker", kName, kDoc, &check);
    kit::finish_checker(builder);
}
