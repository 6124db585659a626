// The pytest plug-in: scenario files become test items; running one loads the agents file beside
// the scenario, runs the simulation engine and fails with every property that did not always
// pass. It stays out of the way of other projects: a YAML file that cannot hold a top-level
// `agents` key is never parsed, and a file that has one but is not a valid scenario is one
// failing item, never a collection error that stops the whole run.

#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <vector>

#include "kit/format.hpp"
#include "kit/params.hpp"
#include "kit/pyclass.hpp"
#include "kit/text.hpp"

namespace py = pybind11;

namespace {

const char* const kFailureHeading = "Korvale scenario FAILED:\n";
constexpr Py_ssize_t kDetailsShown = 3;

const char* const kHookDoc =
    "Collect .yaml files that contain an 'agents' key as Korvale test items.";
const char* const kFileDoc =
    "A pytest collector that yields one ScenarioItem per YAML scenario file.";
const char* const kItemDoc = "A single pytest test item representing one Korvale scenario.";
const char* const kErrorDoc = "Raised when one or more property checks fail in a pytest run.";
const char* const kScenarioErrorDoc =
    "A scenario file, or its agents file, that cannot be run; reported in one short message.";
const char* const kBrokenItemDoc =
    "The test item of a file with a top-level 'agents' key that is not a valid scenario.";
const char* const kBrokenInitDoc =
    "`problem`, keyword-only, is the short text saying what is wrong with the file.";
const char* const kBrokenRuntestDoc = "Fail with the file's problem.";
const char* const kShortReprDoc = "The problem's text alone: no traceback into korvale.";
const char* const kCollectDoc = "Load the scenario file and yield its one ScenarioItem.";
const char* const kInitDoc =
    "`scenario`, keyword-only, is the item's ScenarioConfig; every "
    "other keyword goes to pytest's Item.";
const char* const kRuntestDoc = "Load agents, run simulation, assert all properties pass.";
const char* const kReprFailureDoc =
    "The failed properties under \"Korvale scenario FAILED:\", or "
    "pytest's own report for any other failure.";
const char* const kReportinfoDoc = "The scenario file, no line number, and \"korvale: {name}\".";
const char* const kLoadAgentsDoc = R"(Execute the agents file as a fresh module and return its
top-level `agents` dict (or None).

Raises:
    ImportError: the file cannot be loaded as a module.
    AttributeError: the file defines no `agents`.
    TypeError: `agents` is neither a dict nor None.
)";

py::module_ loading() {
    return py::module_::import("korvale.loading");
}

// A warning pytest shows in its summary, placed at the scenario file.
void warn_at(const py::object& scenario_path, const py::object& text) {
    py::object warning = loading().attr("KorvaleWarning")(loading().attr("printable")(text));
    py::module_::import("warnings")
        .attr("warn_explicit")(warning, loading().attr("KorvaleWarning"), py::str(scenario_path),
                               1);
}

[[noreturn]] void raise_python(PyObject* type, const std::string& message) {
    PyErr_SetObject(type, kit::to_str(message).ptr());
    throw py::error_already_set();
}

bool is_yaml_suffix(const py::object& file_path) {
    const std::string suffix = kit::utf8(py::str(file_path.attr("suffix")));
    return suffix == ".yaml" || suffix == ".yml";
}

// The word `agents` must stand in the file for a top-level `agents` key, unless a backslash
// escape or line continuation of a double-quoted key spells it; a file with neither cannot be a
// scenario, and is not parsed (data fixtures can be large).
bool may_hold_agents(const py::bytes& data) {
    const std::string_view text(PyBytes_AS_STRING(data.ptr()),
                                static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr())));
    return text.find("agents") != std::string_view::npos ||
           text.find('\\') != std::string_view::npos;
}

// A line that opens with the key `agents` (bare or quoted): a file meant as a scenario, whose
// problems are reported rather than passed over.
bool shows_agents_line(const py::bytes& data) {
    py::object pattern =
        py::module_::import("re").attr("compile")(py::bytes("(?m)^([\"']?)agents\\1[ \t]*:"));
    return !pattern.attr("search")(data).is_none();
}

enum class Verdict { other, scenario };

// Any ordinary error (no PyYAML, unreadable, bad YAML) means "not a scenario file", unless the
// file shows a top-level `agents:` line: then it is collected, and its item reports the error.
Verdict judge_file(const py::object& file_path) {
    py::bytes data;
    try {
        py::module_::import("yaml");
        data = file_path.attr("read_bytes")();
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        return Verdict::other;
    }
    if (!may_hold_agents(data)) return Verdict::other;
    try {
        py::object text = file_path.attr("read_text")();
        py::object parsed =
            py::module_::import("korvale.scenario").attr("parse_yaml")(text, py::str(file_path));
        return PyDict_Check(parsed.ptr()) && kit::holds(parsed, py::str("agents"))
                   ? Verdict::scenario
                   : Verdict::other;
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        return shows_agents_line(data) ? Verdict::scenario : Verdict::other;
    }
}

py::object collect_file(const py::module_& module, py::object parent, py::object file_path) {
    if (!is_yaml_suffix(file_path) || judge_file(file_path) != Verdict::scenario) return py::none();
    return module.attr("ScenarioFile").attr("from_parent")(parent, py::arg("path") = file_path);
}

// The file's one item: its scenario, or, when it cannot be loaded, an item that fails with a
// short text saying why. Unknown keys are warned about.
py::object item_of(const py::module_& module, const py::object& self) {
    py::object path = self.attr("path");
    py::object scenario;
    try {
        py::tuple loaded = loading().attr("read_scenario")(path);
        scenario = loaded[0];
        for (py::handle text : loaded[1]) warn_at(path, py::reinterpret_borrow<py::object>(text));
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        py::object problem = loading().attr("describe_load_error")(error.value(), path);
        return module.attr("BrokenScenarioItem")
            .attr("from_parent")(self, py::arg("name") = path.attr("name"),
                                 py::arg("problem") = problem);
    }
    return module.attr("ScenarioItem")
        .attr("from_parent")(self, py::arg("name") = scenario.attr("name"),
                             py::arg("scenario") = scenario);
}

// A lazy sequence of one item: iter(next_item, None), where next_item loads the scenario on its
// first call and returns None (the end) afterwards.
py::object collect(const py::module_& module, py::object self) {
    auto done = std::make_shared<bool>(false);
    py::cpp_function next_item([module, self, done]() -> py::object {
        if (*done) return py::none();
        *done = true;
        return item_of(module, self);
    });
    return py::module_::import("builtins").attr("iter")(next_item, py::none());
}

// An item's __init__: the required keyword-only `keyword` becomes an attribute of `self`, every
// other keyword goes to pytest's Item.
void init_with(const py::module_& module, const char* class_name, const char* keyword,
               py::object self, py::kwargs kwargs) {
    if (!kwargs.contains(keyword)) {
        raise_python(PyExc_TypeError, std::string(class_name) +
                                          ".__init__() missing required keyword-only argument: '" +
                                          keyword + "'");
    }
    py::object value = kwargs[keyword];
    PyDict_DelItemString(kwargs.ptr(), keyword);
    py::object base = py::module_::import("builtins").attr("super")(module.attr(class_name), self);
    base.attr("__init__")(**kwargs);
    self.attr(keyword) = value;
}

py::object load_agents(const py::object& agents_path) {
    return loading().attr("load_agents_module")(agents_path);
}

py::object checked(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

py::object run_report() {
    return py::module_::import("korvale.run_report");
}

// "{name}: {passes}/{total} passed ({rate}%) — {first three details}"
std::string failure_line(const py::handle& name, const py::handle& stats) {
    py::object passes = stats.attr("passes");
    py::object failures = stats.attr("failures");
    py::object total = checked(PyNumber_Add(passes.ptr(), failures.ptr()));
    py::object rate = stats.attr("pass_rate");
    py::object percent = checked(PyNumber_Multiply(rate.ptr(), py::int_(100).ptr()));
    py::object shown =
        stats.attr("failure_details")[py::slice(py::none(), py::int_(kDetailsShown), py::none())];
    py::object details = py::str("; ").attr("join")(shown);
    return kit::text_form(name) + ": " + kit::text_form(passes) + "/" + kit::text_form(total) +
           " passed (" + kit::fixed(kit::as_fraction(percent, "pass_rate"), 1) + "%) \u2014 " +
           kit::utf8(details);
}

// "{name}: skipped — {first skip detail}", for a property every run of which skipped its check.
std::string skip_line(const py::handle& name, const py::handle& stats) {
    py::object details = py::getattr(stats, "skip_details", py::list());
    py::object detail = py::len(details) > 0 ? py::object(details[py::int_(0)]) : py::str("");
    return kit::text_form(name) + ": skipped \u2014 " + kit::text_form(detail);
}

py::object runs_judged(const py::handle& stats) {
    return checked(PyNumber_Add(stats.attr("passes").ptr(), stats.attr("failures").ptr()));
}

bool all_runs_skipped(const py::handle& stats) {
    py::object skipped = py::getattr(stats, "skipped", py::int_(0));
    if (!kit::as_truth(skipped)) return false;
    return skipped.equal(runs_judged(stats));
}

// The agents file loaded and the engine built; what cannot run fails the item with one short
// text naming the file (and the user's own frames where their code raised).
py::object prepare(const py::module_& module, const py::object& self, const py::object& warn) {
    py::object root = self.attr("config").attr("rootpath");
    try {
        return loading().attr("prepare_run")(self.attr("scenario"), self.attr("path"),
                                             py::make_tuple(root), warn);
    } catch (py::error_already_set& error) {
        if (!error.matches(loading().attr("OutsideProjectError")) &&
            !error.matches(loading().attr("SetupError"))) {
            throw;
        }
        std::string text = kit::utf8(py::str(error.value()));
        std::string frames = kit::text_form(py::getattr(error.value(), "frames", py::str("")));
        if (!frames.empty()) text += "\n" + frames;
        raise_python(module.attr("KorvaleScenarioError").ptr(), text);
    }
}

void append_all(std::vector<std::string>& lines, const py::object& texts) {
    for (py::handle text : texts) lines.push_back(kit::text_form(text));
}

void runtest(const py::module_& module, py::object self) {
    py::object scenario = self.attr("scenario");
    py::object scenario_path = self.attr("path");
    py::object agents_path = loading().attr("agents_path")(scenario, scenario_path);
    if (!kit::as_truth(agents_path.attr("exists")())) {
        module.attr("pytest").attr("skip")("No agents file found next to " +
                                           kit::text_form(scenario_path.attr("name")));
        return;
    }
    py::cpp_function warn(
        [scenario_path](py::object text) { warn_at(scenario_path, std::move(text)); });
    py::object prepared = prepare(module, self, warn);
    // Run by run, keeping only the verdicts: memory holds one run's trace at a time.
    py::object summary = prepared.attr("engine").attr("run_judged")();
    std::vector<std::string> lines, skipped;
    for (py::handle entry : summary.attr("property_results").attr("items")()) {
        py::tuple pair(py::reinterpret_borrow<py::object>(entry));
        if (!kit::as_truth(runs_judged(pair[1]))) {
            lines.push_back(kit::text_form(pair[0]) +
                            ": not judged \u2014 every run stopped on an error");
            continue;
        }
        py::object rate = pair[1].attr("pass_rate");
        const int below = PyObject_RichCompareBool(rate.ptr(), py::float_(1.0).ptr(), Py_LT);
        if (below < 0) throw py::error_already_set();
        if (below == 1) {
            lines.push_back(failure_line(pair[0], pair[1]));
        } else if (all_runs_skipped(pair[1])) {
            skipped.push_back(skip_line(pair[0], pair[1]));
        }
    }
    const bool failed = !lines.empty();
    std::vector<std::string> stopped;
    append_all(stopped, run_report().attr("stopped_lines")(
                            py::getattr(summary, "stopped", py::list()), true));
    py::object stand_ins = prepared.attr("placeholders");
    py::object placeholders = py::none();
    if (kit::as_truth(stand_ins)) {
        placeholders = run_report().attr("placeholder_text")(stand_ins, prepared.attr("agents"));
    }
    if (!failed && stopped.empty()) {
        std::string name = kit::text_form(scenario.attr("name"));
        for (const std::string& line : skipped) {
            warn_at(scenario_path, kit::to_str(name + ": " + line));
        }
        if (!placeholders.is_none()) {
            warn_at(scenario_path, kit::to_str(name + ": " + kit::text_form(placeholders)));
        }
        return;
    }
    lines.insert(lines.end(), skipped.begin(), skipped.end());
    lines.insert(lines.end(), stopped.begin(), stopped.end());
    if (!placeholders.is_none()) {
        lines.push_back(kit::text_form(run_report().attr("sentence")(placeholders)));
    }
    std::string message = lines.front();
    for (std::size_t i = 1; i < lines.size(); ++i) message += "\n" + lines[i];
    raise_python(module.attr("KorvaleAssertionError").ptr(), message);
}

py::object repr_failure(const py::module_& module, py::object self, py::object excinfo) {
    py::object error = excinfo.attr("value");
    const int ours = PyObject_IsInstance(error.ptr(), module.attr("KorvaleAssertionError").ptr());
    if (ours < 0) throw py::error_already_set();
    py::object printable = loading().attr("printable");
    if (ours == 1) return printable(kit::to_str(kFailureHeading + kit::text_form(error)));
    const int refused = PyObject_IsInstance(error.ptr(), module.attr("KorvaleScenarioError").ptr());
    if (refused < 0) throw py::error_already_set();
    if (refused == 1) return printable(py::str(error));
    py::object base =
        py::module_::import("builtins").attr("super")(module.attr("ScenarioItem"), self);
    return base.attr("repr_failure")(excinfo);
}

py::tuple reportinfo(py::object self) {
    std::string label = "korvale: " + kit::text_form(self.attr("scenario").attr("name"));
    return py::make_tuple(self.attr("path"), py::none(), kit::to_str(label));
}

// pluggy reads a hook's parameter names from its code object, which only Python functions
// have, so the hook is a two-line Python function that hands over to the compiled one.
py::object python_hook(const py::module_& module, py::cpp_function collect_file) {
    py::dict scope;
    scope["_collect_file"] = std::move(collect_file);
    py::exec(
        "def pytest_collect_file(parent, file_path):\n"
        "    return _collect_file(parent, file_path)\n",
        scope);
    py::object hook = scope["pytest_collect_file"];
    hook.attr("__module__") = module.attr("__name__");
    hook.attr("__doc__") = kHookDoc;
    return hook;
}

void define_errors(py::module_& module) {
    py::object exception = py::module_::import("builtins").attr("Exception");
    kit::ClassBuilder(module, "KorvaleAssertionError", py::make_tuple(exception), kErrorDoc)
        .build();
    kit::ClassBuilder(module, "KorvaleScenarioError", py::make_tuple(exception), kScenarioErrorDoc)
        .build();
}

void define_broken_item(py::module_& module, const py::object& pytest) {
    kit::ClassBuilder builder(module, "BrokenScenarioItem", py::make_tuple(pytest.attr("Item")),
                              kBrokenItemDoc);
    builder
        .initializer("(self, /, *, problem, **kwargs)", kBrokenInitDoc,
                     [module](py::object self, py::kwargs kwargs) {
                         init_with(module, "BrokenScenarioItem", "problem", std::move(self),
                                   std::move(kwargs));
                     })
        .documented_method("runtest", "(self, /)", kBrokenRuntestDoc,
                           [module](py::object self) {
                               raise_python(module.attr("KorvaleScenarioError").ptr(),
                                            kit::utf8(self.attr("problem")));
                           })
        .documented_method("repr_failure", "(self, excinfo)", kShortReprDoc,
                           [](py::object, py::object excinfo) {
                               return loading().attr("printable")(py::str(excinfo.attr("value")));
                           })
        .documented_method("reportinfo", "(self, /)", kReportinfoDoc, [](py::object self) {
            std::string label = "korvale: " + kit::text_form(self.attr("name"));
            return py::make_tuple(self.attr("path"), py::none(), kit::to_str(label));
        });
    builder.build();
}

void define_file(py::module_& module, const py::object& pytest) {
    kit::ClassBuilder builder(module, "ScenarioFile", py::make_tuple(pytest.attr("File")),
                              kFileDoc);
    builder.documented_method("collect", "(self, /)", kCollectDoc, [module](py::object self) {
        return collect(module, std::move(self));
    });
    builder.build();
}

void define_item(py::module_& module, const py::object& pytest) {
    kit::ClassBuilder builder(module, "ScenarioItem", py::make_tuple(pytest.attr("Item")),
                              kItemDoc);
    builder
        .initializer("(self, /, *, scenario, **kwargs)", kInitDoc,
                     [module](py::object self, py::kwargs kwargs) {
                         init_with(module, "ScenarioItem", "scenario", std::move(self),
                                   std::move(kwargs));
                     })
        .documented_method("runtest", "(self, /)", kRuntestDoc,
                           [module](py::object self) { runtest(module, std::move(self)); })
        .documented_method("repr_failure", "(self, excinfo)", kReprFailureDoc,
                           [module](py::object self, py::object excinfo) {
                               return repr_failure(module, std::move(self), std::move(excinfo));
                           })
        .documented_method("reportinfo", "(self, /)", kReportinfoDoc, &reportinfo);
    builder.build();
}

}  // namespace

PYBIND11_MODULE(suite_hook, module) {
    module.doc() = "pytest plug-in: run Korvale scenario files as test items.";
    kit::import_module(module, "importlib.util");
    kit::import_names(module, "pathlib", {"Path"});
    kit::import_module(module, "pytest");
    kit::import_names(module, "korvale.scenario", {"ScenarioConfig", "load_scenario"});
    py::object pytest = module.attr("pytest");

    define_errors(module);
    define_file(module, pytest);
    define_item(module, pytest);
    define_broken_item(module, pytest);
    module.attr("pytest_collect_file") = python_hook(
        module, py::cpp_function(
                    [module](py::object parent, py::object file_path) {
                        return collect_file(module, std::move(parent), std::move(file_path));
                    },
                    py::arg("parent"), py::arg("file_path")));
    module.attr("_load_agents_module") = kit::ClassBuilder::documented(
        "_load_agents_module", "(agents_path)", kLoadAgentsDoc,
        [](py::object agents_path) { return load_agents(agents_path); }, py::arg("agents_path"));
}
