// converges_within: the interaction reaches a done or agreed state within a turn budget.

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "kit/message.hpp"
#include "kit/params.hpp"
#include "kit/pyclass.hpp"
#include "kit/registered.hpp"
#include "kit/result.hpp"
#include "kit/terms.hpp"
#include "kit/text.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kName = "converges_within";
const char* const kMarkers[] = {"agreed", "deal", "done", "accepted", "settled"};

const char* const kDoc = R"(Check that the interaction reaches a done/agreed state within N turns.

Convergence is detected when any message content contains a convergence marker
(case-insensitive), or when any message's metadata holds the key "done" with the value True.
)";

py::list default_markers() {
    py::list markers;
    for (const char* marker : kMarkers) markers.append(py::str(marker));
    return markers;
}

bool done_flag(const kit::MessageView& view) {
    py::object metadata = view.metadata();
    if (!kit::is_mapping(metadata)) {
        throw py::type_error("metadata at turn " + kit::text_form(view.turn()) +
                             " must be a mapping, got " + kit::type_name(metadata));
    }
    // Only True itself converges, not 1 or "true".
    return kit::lookup(metadata, "done", py::none()).ptr() == Py_True;
}

bool beyond(py::handle turn, const kit::Integer& max_turns) {
    max_turns.get();  // a null budget is refused here, naming the parameter
    return kit::compare(turn, Py_GT, max_turns.object());
}

// The greatest turn among all messages; 0 for none.
py::object last_turn(const py::list& messages) {
    py::object greatest;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(messages.ptr()); ++i) {
        py::object turn = messages[i].attr("turn");
        if (!greatest || kit::compare(turn, Py_GT, greatest)) greatest = turn;
    }
    return greatest ? greatest : py::int_(0);
}

py::object check(py::object trace, py::object scenario, py::object params_object) {
    kit::Params params(params_object);
    py::object turns = scenario.attr("turns");
    kit::Integer max_turns = params.integer("max_turns", turns);
    py::object marker_list = params.list("markers", default_markers());
    std::optional<kit::LoweredTerms> markers;
    if (!marker_list.is_none()) markers.emplace(marker_list, "parameter 'markers'");

    py::list messages = kit::messages_of(trace);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(messages.ptr()); ++i) {
        kit::MessageView view(messages[i]);
        py::object turn = view.turn();
        if (beyond(turn, max_turns)) break;
        const std::string content = view.content_lower();
        if (done_flag(view)) {
            return kit::make_result_at_turn(
                kName, true, "Converged at turn " + kit::text_form(turn) + " (metadata done=true).",
                turn);
        }
        // A null list is refused only here, where a message first needs the markers.
        if (!markers) throw py::type_error("parameter 'markers' is None; a list is needed here");
        const std::size_t found = markers->first_found(content);
        if (found != kit::LoweredTerms::npos) {
            return kit::make_result_at_turn(kName, true,
                                            "Converged at turn " + kit::text_form(turn) +
                                                " (marker '" +
                                                kit::text_form(markers->item(found)) + "' found).",
                                            turn);
        }
    }
    return kit::make_result(kName, false,
                            "No convergence detected within " + max_turns.text() +
                                " turns (ran to turn " + kit::text_form(last_turn(messages)) +
                                ").");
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
