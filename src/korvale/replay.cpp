// The replay engine: re-runs a scenario's assertions on a trace recorded earlier, whole or cut
// off after a turn, without running any agent.

#include <pybind11/pybind11.h>

#include "kit/keep.hpp"
#include "kit/params.hpp"
#include "kit/pyclass.hpp"

namespace py = pybind11;

namespace {

const char* const kClassDoc = R"(Re-run property checks against a previously recorded trace.

Uses:
    - apply new or updated property checkers to old trace data without re-running the
      (potentially expensive) agents;
    - inspect a snapshot saved mid-run;
    - debug a failing scenario by replaying the exact message sequence.

Example:
    engine = ReplayEngine.from_jsonl("traces/run_001.jsonl", scenario)
    for result in engine.replay():
        print(result.property_name, "PASS" if result.passed else "FAIL")
)";

const char* const kInitDoc =
    "Keep `trace` (not copied) and the `scenario` whose assertions to check.";

const char* const kFromJsonlDoc = R"(Load a trace from a JSONL file and prepare it for replay.

Args:
    path: Path to the JSONL trace file.
    scenario: The scenario config that declares which properties to check.

Returns:
    An engine of the class this is called on.
)";

const char* const kTraceDoc = "The underlying recorded trace.";

const char* const kReplayDoc = R"(Execute all declared property checks against the recorded trace.

Args:
    up_to_turn: If given, only events up to and including this turn are considered (for
        partial-trace debugging). A number that is not an integer is truncated toward zero.

Returns:
    A list of PropertyResult objects, one per declared assertion whose checker the registry
    holds, in assertion order.
)";

const char* const kUnknownChecker = "Skipping unknown property checker during replay: %s";
const char* const kVerdict = "Replay: %s \u2192 %s";

void init(py::object self, py::object trace, py::object scenario) {
    self.attr("_trace") = std::move(trace);
    self.attr("_scenario") = std::move(scenario);
}

py::object from_jsonl(const py::module_& module, py::object cls, py::object path,
                      py::object scenario) {
    py::object trace = module.attr("Trace").attr("from_jsonl")(std::move(path));
    return cls(trace, std::move(scenario));
}

// registry.get(name), or an empty object after the warning when the registry lacks the name.
py::object checker_or_warn(const py::module_& module, const py::object& registry,
                           const py::object& name) {
    try {
        return registry.attr("get")(name);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_KeyError)) throw;
        module.attr("logger").attr("warning")(kUnknownChecker, error.value());
        return py::object();
    }
}

py::list replay(const py::module_& module, py::object self, py::object up_to_turn) {
    kit::Integer turn = kit::as_integer(up_to_turn, "up_to_turn");
    py::module_::import("korvale.properties");
    py::object registry = py::module_::import("korvale.properties.base").attr("registry");
    py::object trace = self.attr("_trace");
    py::object working = turn.is_none() ? trace : trace.attr("snapshot")(turn.object());
    py::object scenario = self.attr("_scenario");
    py::object logger = module.attr("logger");
    // Asked once: a debug call per check costs more than a small check.
    static py::handle const debug_level = kit::keep(py::int_(10));
    const bool debug = kit::as_truth(logger.attr("isEnabledFor")(debug_level));
    py::list results;
    for (py::handle assertion : scenario.attr("assertions")) {
        py::object checker = checker_or_warn(module, registry, assertion.attr("name"));
        if (!checker) continue;
        py::object result = checker.attr("check")(working, scenario, assertion.attr("params"));
        results.append(result);
        py::object name = result.attr("property_name");
        const bool passed = kit::as_truth(result.attr("passed"));
        if (debug) logger.attr("debug")(kVerdict, name, passed ? "PASS" : "FAIL");
    }
    return results;
}

void define_engine(py::module_& module) {
    kit::ClassBuilder builder(module, "ReplayEngine",
                              py::make_tuple(py::module_::import("builtins").attr("object")),
                              kClassDoc);
    builder.initializer("(self, trace, scenario)", kInitDoc, &init, py::arg("self"),
                        py::arg("trace"), py::arg("scenario"));
    py::cpp_function loader = kit::ClassBuilder::documented(
        "from_jsonl", "(cls, path, scenario)", kFromJsonlDoc,
        [module](py::object cls, py::object path, py::object scenario) {
            return from_jsonl(module, std::move(cls), std::move(path), std::move(scenario));
        },
        py::arg("cls"), py::arg("path"), py::arg("scenario"));
    builder.attr("from_jsonl", py::module_::import("builtins").attr("classmethod")(loader));
    py::cpp_function getter = kit::ClassBuilder::documented(
        "trace", "(self, /)", kTraceDoc, [](py::object self) { return self.attr("_trace"); });
    builder.attr("trace", py::module_::import("builtins").attr("property")(getter));
    builder.documented_method(
        "replay", "(self, up_to_turn=None)", kReplayDoc,
        [module](py::object self, py::object up_to_turn) {
            return replay(module, std::move(self), std::move(up_to_turn));
        },
        py::arg("self"), py::arg("up_to_turn") = py::none());
    builder.build();
}

}  // namespace

PYBIND11_MODULE(replay, module) {
    module.doc() = "Replay engine: re-run a scenario's property checks on a recorded trace.";
    kit::import_module(module, "logging");
    kit::import_names(module, "pathlib", {"Path"});
    kit::import_names(module, "korvale.scenario", {"ScenarioConfig"});
    kit::import_names(module, "korvale.trace", {"Trace"});
    module.attr("logger") = module.attr("logging").attr("getLogger")("korvale.replay");
    define_engine(module);
}
