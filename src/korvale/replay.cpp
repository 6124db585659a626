// The replay engine: re-runs a scenario's assertions on a trace recorded earlier, whole or cut
// off after a turn, without running any agent.

#include <nanobind/nanobind.h>

#include "kit/bind/keep.hpp"
#include "kit/bind/module.hpp"
#include "kit/bind/params.hpp"
#include "kit/bind/pyclass.hpp"

namespace nb = nanobind;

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

// Stores both arguments as the instance attributes `_trace` and `_scenario`, which `replay` and
// the `trace` property read back later. Neither argument is checked here, so a bad trace or
// scenario only fails once `replay` runs.
void init(nb::object self, nb::object trace, nb::object scenario) {
    self.attr("_trace") = std::move(trace);
    self.attr("_scenario") = std::move(scenario);
}

// Reads the file through the module's `Trace.from_jsonl`, then builds the engine by calling `cls`.
// Calling `cls` rather than naming the class means a subclass gets an engine of its own type.
nb::object from_jsonl(const nb::module_& module, nb::object cls, nb::object path,
                      nb::object scenario) {
    nb::object trace = module.attr("Trace").attr("from_jsonl")(std::move(path));
    return cls(trace, std::move(scenario));
}

// registry.get(name), or an empty object after the warning when the registry lacks the name.
nb::object checker_or_warn(const nb::module_& module, const nb::object& registry,
                           const nb::object& name) {
    // Only a KeyError counts as "unknown checker". Any other error raised by the registry
    // propagates to the caller of `replay`.
    try {
        return registry.attr("get")(name);
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_KeyError)) throw;
        // The `%s` is filled in by the logging call itself, from the KeyError's value, rather than
        // by formatting here.
        module.attr("logger").attr("warning")(kUnknownChecker, error.value());
        // An empty object is falsy, which is what `replay` tests in order to skip the assertion.
        return nb::object();
    }
}

// Runs each of the scenario's assertions, in order, against either the whole trace or
// `trace.snapshot(turn)`. Assertions whose checker name the registry lacks are logged and left
// out, so the result list can be shorter than `scenario.assertions`.
nb::list replay(const nb::module_& module, nb::object self, nb::object up_to_turn) {
    // Checks and converts `up_to_turn` before any import or attribute lookup, so a bad argument
    // fails before any other work is done.
    kit::Integer turn = kit::as_integer(up_to_turn, "up_to_turn");
    // The package is imported before `korvale.properties.base.registry` is read; the value this
    // import returns is not used.
    nb::module_::import_("korvale.properties");
    nb::object registry = nb::module_::import_("korvale.properties.base").attr("registry");
    nb::object trace = self.attr("_trace");
    // One working trace is made per call and handed to every checker, so a snapshot is taken only
    // once however many assertions there are.
    nb::object working = turn.is_none() ? trace : trace.attr("snapshot")(turn.object());
    nb::object scenario = self.attr("_scenario");
    nb::object logger = module.attr("logger");
    // Asked once: a debug call per check costs more than a small check.
    static nb::handle const debug_level = kit::keep(nb::int_(10));
    const bool debug = kit::as_truth(logger.attr("isEnabledFor")(debug_level));
    nb::list results;
    for (nb::handle assertion : scenario.attr("assertions")) {
        nb::object checker = checker_or_warn(module, registry, assertion.attr("name"));
        if (!checker) continue;
        // Each checker receives the working trace, the whole scenario and that assertion's own
        // `params`.
        nb::object result = checker.attr("check")(working, scenario, assertion.attr("params"));
        results.append(result);
        nb::object name = result.attr("property_name");
        const bool passed = kit::as_truth(result.attr("passed"));
        if (debug) logger.attr("debug")(kVerdict, name, passed ? "PASS" : "FAIL");
    }
    return results;
}

// Defines `ReplayEngine` as a plain subclass of `object`. The lambdas capture the module so that
// `from_jsonl` and `replay` can reach the module's `Trace` and `logger` at call time.
void define_engine(nb::module_& module) {
    kit::ClassBuilder builder(module, "ReplayEngine",
                              nb::make_tuple(nb::module_::import_("builtins").attr("object")),
                              kClassDoc);
    builder.initializer("(self, trace, scenario)", kInitDoc, &init, nb::arg("self").none(),
                        nb::arg("trace").none(), nb::arg("scenario").none());
    nb::object loader = kit::ClassBuilder::documented(
        module, "from_jsonl", "(cls, path, scenario)", kFromJsonlDoc,
        [module](nb::object cls, nb::object path, nb::object scenario) {
            return from_jsonl(module, std::move(cls), std::move(path), std::move(scenario));
        },
        nb::arg("cls").none(), nb::arg("path").none(), nb::arg("scenario").none());
    // Wrapped in `builtins.classmethod`, so Python passes the class, or a subclass, as `cls`.
    builder.attr("from_jsonl", nb::module_::import_("builtins").attr("classmethod")(loader));
    nb::object getter = kit::ClassBuilder::documented(
        module, "trace", "(self, /)", kTraceDoc,
        [](nb::object self) { return self.attr("_trace"); }, nb::arg("self").none());
    // Wrapped in `builtins.property` with a getter only, so `engine.trace` can be read but has no
    // setter.
    builder.attr("trace", nb::module_::import_("builtins").attr("property")(getter));
    builder.documented_method(
        "replay", "(self, up_to_turn=None)", kReplayDoc,
        [module](nb::object self, nb::object up_to_turn) {
            return replay(module, std::move(self), std::move(up_to_turn));
        },
        nb::arg("self").none(), nb::arg("up_to_turn").none() = nb::none());
    builder.build();
}

}  // namespace

// Module setup. The imports and the `logger` attribute must exist before any engine method runs,
// because `from_jsonl` and `replay` look them up on the module.
KORVALE_MODULE(replay, module) {
    module.doc() = "Replay engine: re-run a scenario's property checks on a recorded trace.";
    kit::import_module(module, "logging");
    kit::import_names(module, "pathlib", {"Path"});
    kit::import_names(module, "korvale.scenario", {"ScenarioConfig"});
    kit::import_names(module, "korvale.trace", {"Trace"});
    // A named logger, so the verdict and warning messages can be filtered under `korvale.replay`.
    module.attr("logger") = module.attr("logging").attr("getLogger")("korvale.replay");
    define_engine(module);
}
