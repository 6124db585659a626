// converges_within: the interaction reaches a done or agreed state within a turn budget.

#include <nanobind/nanobind.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/bind/errors.hpp"
#include "kit/bind/module.hpp"
#include "kit/bind/params.hpp"
#include "kit/bind/pyclass.hpp"
#include "kit/bind/registered.hpp"
#include "kit/bind/result.hpp"
#include "kit/bind/terms.hpp"
#include "kit/bind/text.hpp"
#include "kit/search/term_search.hpp"
#include "kit/store/content_search.hpp"
#include "kit/store/first_stop.hpp"
#include "kit/store/turns.hpp"
#include "kit/store/views.hpp"

namespace nb = nanobind;

namespace {

constexpr const char* kName = "converges_within";
const char* const kMarkers[] = {"agreed", "deal", "done", "accepted", "settled"};

constexpr kit::Parameter kParameters[] = {
    {.key = "max_turns",
     .kind = kit::Kind::integer,
     .doc = "the turn budget; messages from a later turn on are not\n"
            "examined.",
     .fallback = kit::scenario_field("turns"),
     .range = {.minimum = 1,
               .effect = "no message lies within the budget, so the check fails in every run"}},
    {.key = "markers",
     .kind = kit::Kind::list,
     .doc = "phrases that show convergence, found as case-insensitive\n"
            "substrings.",
     .fallback = kit::words(kMarkers),
     .items = kit::Items::text,
     .null_refused = true},
};

const kit::ParameterDoc kDoc = {
    .before = R"(Check that the interaction reaches a done/agreed state within N turns.

Convergence is detected when any message content contains a convergence marker
(case-insensitive), or when any message's metadata holds the key "done" with the value True.

)",
    .parameters = kParameters,
};

nb::list default_markers() {
    nb::list markers;
    for (const char* marker : kMarkers) markers.append(nb::str(marker));
    return markers;
}

// The markers parameter; a null list is refused once a message needs it.
class Markers {
  public:
    explicit Markers(const nb::object& list) {
        if (!list.is_none()) terms_.emplace(list, "parameter 'markers'");
    }

    bool given() const { return terms_.has_value(); }
    const kit::TermList& terms() const { return *terms_; }

    // The error of a null list, or of its first item that is not text.
    [[noreturn]] void raise_unusable() const {
        if (!terms_) throw kit::type_error("parameter 'markers' is None; a list is needed here");
        terms_->raise_item_error();
    }

  private:
    std::optional<kit::TermList> terms_;
};

// What a message within the budget shows, when it shows something.
enum class Shown {
    Content,   // the content is not text
    Marker,    // a marker was found
    NoMarker,  // the markers are null, or one that is not text was reached
};

struct Sign {
    Shown what;
    std::size_t marker = 0;
};

// What message i shows once its turn is within the budget, unless it shows nothing. Reads no
// Python object.
std::optional<Sign> examine(const kit::Messages& messages, std::size_t i, const Markers& markers) {
    if (!messages.content_readable(i)) return Sign{Shown::Content};
    if (!markers.given()) return Sign{Shown::NoMarker};
    const std::size_t found = kit::first_term(markers.terms().search(), messages, i);
    if (found != kit::TermSearch::npos) return Sign{Shown::Marker, found};
    if (!markers.terms().all_searchable()) return Sign{Shown::NoMarker};
    return std::nullopt;
}

// Whether message i surely decides nothing by its turn and content: an int turn within the
// budget and a content without a marker. Reads native data only, so that it runs on helper
// threads.
bool content_decides_nothing(const kit::Messages& messages, std::size_t i,
                             const kit::TurnBound& budget, const Markers& markers) {
    const std::optional<std::int64_t> turn = messages.turn_number(i);
    if (!turn || budget.is_none() || budget.compared(*turn, Py_GT)) return false;
    return !examine(messages, i, markers);
}

// Whether message i's metadata may hold "done" (it is neither absent nor empty). Reads the
// metadata, so it runs on the thread holding the GIL; asks for the messages read next on the way.
bool metadata_may_decide(const kit::Messages& messages, std::size_t i) {
    messages.prefetch_event(i + 2 * kit::kMessagesAhead);
    if (i + kit::kMessagesAhead < messages.size()) {
        messages[i + kit::kMessagesAhead].prefetch_nested();
    }
    return !messages[i].nested_surely_empty();
}

// The data mapping of message i as its event hands it out.
nb::object data_of(const kit::Messages& messages, std::size_t i) {
    nb::object mapping = messages[i].data_mapping();
    if (mapping && PyDict_CheckExact(mapping.ptr())) return mapping;
    return messages.object(i).attr("data");
}

// data["metadata"] of message i, an empty mapping when absent; null for a dict without it.
nb::object metadata_of(const kit::Messages& messages, std::size_t i) {
    static nb::handle const metadata_key = nb::str("metadata").release();
    nb::object metadata;
    if (messages[i].nested(metadata)) return metadata;
    nb::object data = data_of(messages, i);
    if (!PyDict_CheckExact(data.ptr())) return data.attr("get")(metadata_key, nb::dict());
    PyObject* found = PyDict_GetItemWithError(data.ptr(), metadata_key.ptr());
    if (found == nullptr && PyErr_Occurred()) throw nb::python_error();
    return nb::borrow<nb::object>(found);
}

// Whether message i's metadata holds "done" with the value True itself (not 1, not "true").
bool done_flag(const kit::Messages& messages, std::size_t i) {
    static nb::handle const done_key = nb::str("done").release();
    const nb::object metadata = metadata_of(messages, i);
    if (!metadata) return false;
    if (!kit::is_mapping(metadata)) {
        throw kit::type_error("metadata" + messages.at_turn(i) + " must be a mapping, got " +
                              kit::type_name(metadata));
    }
    return kit::lookup(metadata, done_key, nb::none()).ptr() == Py_True;
}

nb::object converged(const kit::Messages& messages, std::size_t i, const std::string& how) {
    nb::object turn = messages.turn(i);
    return kit::make_result_at_turn(
        kName, true, "Converged at turn " + kit::text_form(turn) + " (" + how + ").", turn);
}

// The greatest turn among all messages, in its text form; "0" for none. Int turns are compared
// natively; from a turn that is not an int on, as Python compares them.
std::string last_turn(const kit::Messages& messages) {
    std::int64_t greatest_int = 0;
    std::size_t i = 0;
    for (; i < messages.size(); ++i) {
        const std::optional<std::int64_t> turn = messages.turn_number(i);
        if (!turn) break;
        greatest_int = i == 0 ? *turn : std::max(greatest_int, *turn);
    }
    if (i == messages.size()) return std::to_string(greatest_int);
    nb::object greatest = i == 0 ? nb::object() : nb::int_(greatest_int);
    for (; i < messages.size(); ++i) {
        nb::object turn = messages.turn(i);
        if (!greatest || kit::compare(turn, Py_GT, greatest)) greatest = turn;
    }
    return kit::text_form(greatest);
}

// One check: the messages that surely decide nothing are skipped, their turns and contents
// looked through on several threads, their metadata on the caller's at the same time; each other
// one is judged in Python, in message order.
class Judge {
  public:
    Judge(nb::handle trace, kit::Integer max_turns, Markers markers)
        : messages_(trace),
          max_turns_(std::move(max_turns)),
          budget_(max_turns_),
          markers_(std::move(markers)) {}

    nb::object result() const {
        for (std::size_t i = 0;; ++i) {
            i = next_to_judge(i);
            if (i == messages_.size()) return not_converged();
            if (std::optional<nb::object> found = judged(i)) return *found;
        }
    }

  private:
    // The first message from `from` on that may decide something, or the count of messages:
    // turns and contents looked through on several threads, metadata beside them on the caller's.
    std::size_t next_to_judge(std::size_t from) const {
        return kit::first_stop_beside(
            from, messages_.size(),
            [this](std::size_t i) {
                return !content_decides_nothing(messages_, i, budget_, markers_);
            },
            [this](std::size_t i) { return metadata_may_decide(messages_, i); });
    }

    // The result message i decides, if any: its turn against the budget, then a content that is
    // not text, the metadata's "done", and last the markers.
    std::optional<nb::object> judged(std::size_t i) const {
        const std::optional<std::int64_t> number = messages_.turn_number(i);
        if (!number || budget_.is_none()) {
            nb::object turn = messages_.turn(i);
            max_turns_.get();  // a null budget is refused here, naming the parameter
            if (kit::compare(turn, Py_GT, max_turns_.object())) return not_converged();
        } else if (budget_.compared(*number, Py_GT)) {
            return not_converged();
        }
        const std::optional<Sign> sign = examine(messages_, i, markers_);
        if (sign && sign->what == Shown::Content) messages_.content(i);  // raises
        if (done_flag(messages_, i)) return converged(messages_, i, "metadata done=true");
        if (sign && sign->what == Shown::NoMarker) markers_.raise_unusable();
        if (sign && sign->what == Shown::Marker) {
            const std::string marker = kit::text_form(markers_.terms().item(sign->marker));
            return converged(messages_, i, "marker '" + marker + "' found");
        }
        return std::nullopt;
    }

    nb::object not_converged() const {
        return kit::make_result(kName, false,
                                "No convergence detected within " + max_turns_.text() +
                                    " turns (ran to turn " + last_turn(messages_) + ").");
    }

    const kit::Messages messages_;
    const kit::Integer max_turns_;
    const kit::TurnBound budget_;
    const Markers markers_;
};

nb::object check(nb::object trace, nb::object scenario, nb::object params_object) {
    kit::Params params(params_object, kParameters);
    nb::object turns = scenario.attr("turns");
    kit::Integer max_turns = params.integer("max_turns", turns);
    Markers markers(params.list("markers"));
    return Judge(trace, std::move(max_turns), std::move(markers)).result();
}

}  // namespace

KORVALE_MODULE(convergence, module) {
    module.doc() = "The converges_within property checker.";
    module.attr("_CONVERGENCE_MARKERS") = nb::tuple(default_markers());
    kit::ClassBuilder builder =
        kit::checker_class(module, "ConvergesWithinChecker", kName, kDoc, &check);
    kit::finish_checker(builder);
}
