// no_memory_wipe: an agent's recorded state falling back to, or close to, the state it started
// from after having moved away from it.

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <vector>

#include "kit/format.hpp"
#include "kit/message.hpp"
#include "kit/params.hpp"
#include "kit/pyclass.hpp"
#include "kit/registered.hpp"
#include "kit/result.hpp"
#include "kit/text.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kName = "no_memory_wipe";
constexpr std::size_t kMinimumSnapshots = 3;
constexpr double kMargin = 0.2;

const char* const kDoc =
    R"(Detect when an agent's accumulated state unexpectedly reverts to near-initial state.

Works on the state-change events of the trace. When the agent's state at some turn is more
similar to its state at the start than to its state one snapshot earlier, the agent was
probably reset.

params:
    agent (str): the agent to monitor.
    reset_threshold (float, optional): how similar to the initial state a snapshot must be to
        be flagged. Default 0.8.
)";

// A frozenset of (key, text form of the value) pairs. The items are copied first, so that a
// value whose str() changes the mapping cannot disturb the walk.
py::object fingerprint_of(py::handle state, std::string_view what) {
    kit::require_plain_dict(state, what);
    py::list items = py::reinterpret_steal<py::list>(PyDict_Items(state.ptr()));
    if (!items) throw py::error_already_set();
    py::list pairs;
    for (py::handle item : items) {
        py::handle key = PyTuple_GET_ITEM(item.ptr(), 0);
        py::handle value = PyTuple_GET_ITEM(item.ptr(), 1);
        py::object text = kit::is_text(value) ? py::reinterpret_borrow<py::object>(value)
                                              : py::object(py::str(value));
        pairs.append(py::make_tuple(key, text));
    }
    PyObject* fingerprint = PyFrozenSet_New(pairs.ptr());
    if (fingerprint == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(fingerprint);
}

py::object state_fingerprint(py::object state) {
    return fingerprint_of(state, "state");
}

void require_fingerprint(py::handle value, const char* what) {
    if (!PyFrozenSet_Check(value.ptr())) {
        throw py::type_error(std::string(what) + " must be a fingerprint (frozenset), got " +
                             kit::type_name(value));
    }
}

// The Jaccard index: shared pairs over all pairs, 1.0 for two empty fingerprints.
double overlap(py::handle a, py::handle b) {
    const Py_ssize_t size_a = PySet_GET_SIZE(a.ptr());
    const Py_ssize_t size_b = PySet_GET_SIZE(b.ptr());
    if (size_a == 0 && size_b == 0) return 1.0;
    const bool a_smaller = size_a <= size_b;
    py::handle smaller = a_smaller ? a : b;
    py::handle larger = a_smaller ? b : a;
    Py_ssize_t shared = 0;
    for (py::handle pair : py::reinterpret_borrow<py::iterable>(smaller)) {
        const int found = PySet_Contains(larger.ptr(), pair.ptr());
        if (found < 0) throw py::error_already_set();
        shared += found;
    }
    return static_cast<double>(shared) / static_cast<double>(size_a + size_b - shared);
}

double overlap_ratio(py::object a, py::object b) {
    require_fingerprint(a, "a");
    require_fingerprint(b, "b");
    return overlap(a, b);
}

std::vector<py::object> snapshots_of(py::handle trace, const py::object& agent) {
    static py::handle const state_change = py::str("state_change").release();
    std::vector<py::object> snapshots;
    for (py::handle event : trace.attr("events")) {
        if (kit::same(event.attr("type"), state_change) && kit::same(event.attr("agent"), agent)) {
            snapshots.push_back(py::reinterpret_borrow<py::object>(event));
        }
    }
    return snapshots;
}

py::object snapshot_fingerprint(const py::object& snapshot) {
    py::object state = kit::lookup(snapshot.attr("data"), "state", py::dict());
    return fingerprint_of(state,
                          "state of the snapshot at turn " + kit::text_form(snapshot.attr("turn")));
}

py::object check(py::object trace, py::object, py::object params_object) {
    kit::Params params(params_object);
    py::object agent = params.text("agent");
    const double threshold = params.fraction("reset_threshold", 0.8);
    if (kit::is_blank(agent)) {
        return kit::make_result(kName, true, "No agent specified; check skipped.");
    }

    const std::string who = "'" + kit::utf8(agent) + "'";
    std::vector<py::object> snapshots = snapshots_of(trace, agent);
    if (snapshots.size() < kMinimumSnapshots) {
        return kit::make_result(
            kName, true, "Fewer than 3 state snapshots for " + who + "; reset check skipped.");
    }
    py::object initial = snapshot_fingerprint(snapshots[0]);
    py::object previous = snapshot_fingerprint(snapshots[1]);
    for (std::size_t i = 2; i < snapshots.size(); ++i) {
        py::object current = snapshot_fingerprint(snapshots[i]);
        const double to_initial = overlap(current, initial);
        const double to_previous = overlap(current, previous);
        if (to_initial >= threshold && to_initial > to_previous + kMargin) {
            py::object turn = snapshots[i].attr("turn");
            py::list evidence;
            evidence.append(snapshots[i]);
            return kit::make_result(
                kName, false,
                "Memory wipe detected for " + who + " at turn " + kit::text_form(turn) +
                    ": state similarity to initial = " + kit::two_decimals(to_initial) +
                    ", to previous = " + kit::two_decimals(to_previous) + ".",
                evidence, turn);
        }
        previous = std::move(current);
    }
    return kit::make_result(kName, true, "No memory wipe detected for " + who + ".");
}

}  // namespace

PYBIND11_MODULE(memory_wipe, module) {
    module.doc() = "The no_memory_wipe property checker.";
    module.def("_state_fingerprint", &state_fingerprint, py::arg("state"),
               "A stable fingerprint of a state mapping.");
    module.def("_overlap_ratio", &overlap_ratio, py::arg("a"), py::arg("b"),
               "Jaccard similarity of two fingerprints.");
    kit::ClassBuilder builder =
        kit::checker_class(module, "MemoryWipeChecker", kName, kDoc, &check);
    kit::finish_checker(builder);
}
