// The pytest plug-in: scenario files become test items; running one loads the agents file beside
// the scenario, runs the simulation engine and fails with every property that did not always
// pass. It stays out of the way of other projects: a YAML file that cannot hold a top-level
// `agents` key is never parsed, and a file that has one but is not a valid scenario is one
// failing item, never a collection error that stops the whole run.

#include <nanobind/eval.h>
#include <nanobind/nanobind.h>

#include <memory>
#include <string>
#include <vector>

#include "kit/bind/errors.hpp"
#include "kit/bind/format.hpp"
#include "kit/bind/items.hpp"
#include "kit/bind/module.hpp"
#include "kit/bind/params.hpp"
#include "kit/bind/pyclass.hpp"
#include "kit/bind/text.hpp"

namespace nb = nanobind;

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

nb::module_ loading() {
    return nb::module_::import_("korvale.loading");
}

// A warning pytest shows in its summary, placed at the scenario file.
void warn_at(const nb::object& scenario_path, const nb::object& text) {
    nb::object warning = loading().attr("KorvaleWarning")(loading().attr("printable")(text));
    nb::module_::import_("warnings")
        .attr("warn_explicit")(warning, loading().attr("KorvaleWarning"), nb::str(scenario_path),
                               1);
}

[[noreturn]] void raise_python(PyObject* type, const std::string& message) {
    PyErr_SetObject(type, kit::to_str(message).ptr());
    throw nb::python_error();
}

bool is_yaml_suffix(const nb::object& file_path) {
    nb::object suffix_object = file_path.attr("suffix");
    const std::string suffix = kit::utf8(nb::str(suffix_object));
    return suffix == ".yaml" || suffix == ".yml";
}

// The word `agents` must stand in the file for a top-level `agents` key, unless a backslash
// escape or line continuation of a double-quoted key spells it; a file with neither cannot be a
// scenario, and is not parsed (data fixtures can be large).
bool may_hold_agents(const nb::bytes& data) {
    const std::string_view text(PyBytes_AS_STRING(data.ptr()),
                                static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr())));
    return text.find("agents") != std::string_view::npos ||
           text.find('\\') != std::string_view::npos;
}

// A line that opens with the key `agents` (bare or quoted): a file meant as a scenario, whose
// problems are reported rather than passed over.
bool shows_agents_line(const nb::bytes& data) {
    nb::object pattern =
        nb::module_::import_("re").attr("compile")(nb::bytes("(?m)^([\"']?)agents\\1[ \t]*:"));
    return !pattern.attr("search")(data).is_none();
}

enum class Verdict { other, scenario };

// Any ordinary error (no PyYAML, unreadable, bad YAML) means "not a scenario file", unless the
// file shows a top-level `agents:` line: then it is collected, and its item reports the error.
Verdict judge_file(const nb::object& file_path) {
    nb::bytes data;
    try {
        nb::module_::import_("yaml");
        nb::object read = file_path.attr("read_bytes")();
        if (!PyBytes_Check(read.ptr())) {
            throw kit::type_error("read_bytes() must return bytes, got " + kit::type_name(read));
        }
        data = nb::borrow<nb::bytes>(
            nb::module_::import_("korvale.scenario_source").attr("as_utf8")(read));
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_Exception)) throw;
        return Verdict::other;
    }
    if (!may_hold_agents(data)) return Verdict::other;
    try {
        nb::object text = file_path.attr("read_text")();
        nb::object parsed =
            nb::module_::import_("korvale.scenario").attr("parse_yaml")(text, nb::str(file_path));
        return PyDict_Check(parsed.ptr()) && kit::holds(parsed, nb::str("agents"))
                   ? Verdict::scenario
                   : Verdict::other;
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_Exception)) throw;
        return shows_agents_line(data) ? Verdict::scenario : Verdict::other;
    }
}

nb::object collect_file(const nb::module_& module, nb::object parent, nb::object file_path) {
    if (!is_yaml_suffix(file_path) || judge_file(file_path) != Verdict::scenario) return nb::none();
    return module.attr("ScenarioFile").attr("from_parent")(parent, nb::arg("path") = file_path);
}

// The file's one item: its scenario, or, when it cannot be loaded, an item that fails with a
// short text saying why. Unknown keys are warned about.
nb::object item_of(const nb::module_& module, const nb::object& self) {
    nb::object path = self.attr("path");
    nb::object scenario;
    try {
        nb::tuple loaded(loading().attr("read_scenario")(path));
        scenario = kit::tuple_item(loaded, 0);
        for (nb::handle text : kit::tuple_item(loaded, 1)) warn_at(path, nb::borrow<nb::object>(text));
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_Exception)) throw;
        nb::object problem = loading().attr("describe_load_error")(error.value(), path);
        return module.attr("BrokenScenarioItem")
            .attr("from_parent")(self, nb::arg("name") = path.attr("name"),
                                 nb::arg("problem") = problem);
    }
    return module.attr("ScenarioItem")
        .attr("from_parent")(self, nb::arg("name") = scenario.attr("name"),
                             nb::arg("scenario") = scenario);
}

// A lazy sequence of one item: iter(next_item, None), where next_item loads the scenario on its
// first call and returns None (the end) afterwards.
nb::object collect(const nb::module_& module, nb::object self) {
    auto done = std::make_shared<bool>(false);
    nb::object next_item = nb::cpp_function([module, self, done]() -> nb::object {
        if (*done) return nb::none();
        *done = true;
        return item_of(module, self);
    });
    return nb::module_::import_("builtins").attr("iter")(next_item, nb::none());
}

// An item's __init__: the required keyword-only `keyword` becomes an attribute of `self`, every
// other keyword goes to pytest's Item.
void init_with(const nb::module_& module, const char* class_name, const char* keyword,
               nb::object self, nb::kwargs kwargs) {
    if (!kwargs.contains(keyword)) {
        raise_python(PyExc_TypeError, std::string(class_name) +
                                          ".__init__() missing required keyword-only argument: '" +
                                          keyword + "'");
    }
    nb::object value = kwargs[keyword];
    PyDict_DelItemString(kwargs.ptr(), keyword);
    nb::object base = nb::module_::import_("builtins").attr("super")(module.attr(class_name), self);
    base.attr("__init__")(**kwargs);
    self.attr(keyword) = value;
}

nb::object load_agents(const nb::object& agents_path) {
    return loading().attr("load_agents_module")(agents_path);
}

nb::object checked(PyObject* result) {
    if (result == nullptr) throw nb::python_error();
    return nb::steal<nb::object>(result);
}

nb::object run_report() {
    return nb::module_::import_("korvale.run_report");
}

// "{name}: {passes}/{total} passed ({rate}%) — {first three details}"
std::string failure_line(const nb::handle& name, const nb::handle& stats) {
    nb::object passes = stats.attr("passes");
    nb::object failures = stats.attr("failures");
    nb::object total = checked(PyNumber_Add(passes.ptr(), failures.ptr()));
    nb::object rate = stats.attr("pass_rate");
    nb::object percent = checked(PyNumber_Multiply(rate.ptr(), nb::int_(100).ptr()));
    nb::object shown =
        stats.attr("failure_details")[nb::slice(nb::none(), nb::int_(kDetailsShown), nb::none())];
    nb::object details = nb::str("; ").attr("join")(shown);
    return kit::text_form(name) + ": " + kit::text_form(passes) + "/" + kit::text_form(total) +
           " passed (" + kit::fixed(kit::as_fraction(percent, "pass_rate"), 1) + "%) \u2014 " +
           kit::utf8(details);
}

// "{name}: skipped — {first skip detail}", for a property every run of which skipped its check.
std::string skip_line(const nb::handle& name, const nb::handle& stats) {
    nb::object details = nb::getattr(stats, "skip_details", nb::list());
    nb::object detail = nb::len(details) > 0 ? nb::object(details[nb::int_(0)]) : nb::str("");
    return kit::text_form(name) + ": skipped \u2014 " + kit::text_form(detail);
}

nb::object runs_judged(const nb::handle& stats) {
    return checked(PyNumber_Add(stats.attr("passes").ptr(), stats.attr("failures").ptr()));
}

bool all_runs_skipped(const nb::handle& stats) {
    nb::object skipped = nb::getattr(stats, "skipped", nb::int_(0));
    if (!kit::as_truth(skipped)) return false;
    return skipped.equal(runs_judged(stats));
}

// The agents file loaded and the engine built; what cannot run fails the item with one short
// text naming the file (and the user's own frames where their code raised).
nb::object prepare(const nb::module_& module, const nb::object& self, const nb::object& warn) {
    nb::object root = self.attr("config").attr("rootpath");
    try {
        return loading().attr("prepare_run")(self.attr("scenario"), self.attr("path"),
                                             nb::make_tuple(root), warn);
    } catch (nb::python_error& error) {
        if (!error.matches(loading().attr("OutsideProjectError")) &&
            !error.matches(loading().attr("SetupError"))) {
            throw;
        }
        std::string text = kit::utf8(nb::str(error.value()));
        std::string frames = kit::text_form(nb::getattr(error.value(), "frames", nb::str("")));
        if (!frames.empty()) text += "\n" + frames;
        raise_python(module.attr("KorvaleScenarioError").ptr(), text);
    }
}

void append_all(std::vector<std::string>& lines, const nb::object& texts) {
    for (nb::handle text : texts) lines.push_back(kit::text_form(text));
}

void runtest(const nb::module_& module, nb::object self) {
    nb::object scenario = self.attr("scenario");
    nb::object scenario_path = self.attr("path");
    nb::object agents_path = loading().attr("agents_path")(scenario, scenario_path);
    if (!kit::as_truth(agents_path.attr("exists")())) {
        // A file name that is not UTF-8 holds lone surrogates: made printable, not a decode error.
        nb::object reason = loading().attr("printable")(kit::to_str(
            "No agents file found next to " + kit::text_form(scenario_path.attr("name"))));
        module.attr("pytest").attr("skip")(reason);
        return;
    }
    nb::object warn = nb::cpp_function(
        [scenario_path](nb::object text) { warn_at(scenario_path, std::move(text)); },
        nb::arg("text").none());
    nb::object prepared = prepare(module, self, warn);
    // Run by run, keeping only the verdicts: memory holds one run's trace at a time.
    nb::object summary = prepared.attr("engine").attr("run_judged")();
    std::vector<std::string> lines, skipped;
    for (nb::handle entry : summary.attr("property_results").attr("items")()) {
        nb::tuple pair(entry);
        nb::object name = kit::tuple_item(pair, 0);
        nb::object stats = kit::tuple_item(pair, 1);
        if (!kit::as_truth(runs_judged(stats))) {
            lines.push_back(kit::text_form(name) +
                            ": not judged \u2014 every run stopped on an error");
            continue;
        }
        nb::object rate = stats.attr("pass_rate");
        const int below = PyObject_RichCompareBool(rate.ptr(), nb::float_(1.0).ptr(), Py_LT);
        if (below < 0) throw nb::python_error();
        if (below == 1) {
            lines.push_back(failure_line(name, stats));
        } else if (all_runs_skipped(stats)) {
            skipped.push_back(skip_line(name, stats));
        }
    }
    const bool failed = !lines.empty();
    std::vector<std::string> stopped;
    append_all(stopped, run_report().attr("stopped_lines")(
                            nb::getattr(summary, "stopped", nb::list()), true));
    nb::object stand_ins = prepared.attr("placeholders");
    nb::object placeholders = nb::none();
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

nb::object repr_failure(const nb::module_& module, nb::object self, nb::object excinfo) {
    nb::object error = excinfo.attr("value");
    const int ours = PyObject_IsInstance(error.ptr(), module.attr("KorvaleAssertionError").ptr());
    if (ours < 0) throw nb::python_error();
    nb::object printable = loading().attr("printable");
    if (ours == 1) return printable(kit::to_str(kFailureHeading + kit::text_form(error)));
    const int refused = PyObject_IsInstance(error.ptr(), module.attr("KorvaleScenarioError").ptr());
    if (refused < 0) throw nb::python_error();
    if (refused == 1) return printable(nb::str(error));
    nb::object base =
        nb::module_::import_("builtins").attr("super")(module.attr("ScenarioItem"), self);
    return base.attr("repr_failure")(excinfo);
}

nb::tuple reportinfo(nb::object self) {
    std::string label = "korvale: " + kit::text_form(self.attr("scenario").attr("name"));
    return nb::make_tuple(self.attr("path"), nb::none(), kit::to_str(label));
}

// pluggy reads a hook's parameter names from its code object, which only Python functions
// have, so the hook is a two-line Python function that hands over to the compiled one.
nb::object python_hook(const nb::module_& module, nb::object collect_file) {
    nb::dict scope;
    scope["__builtins__"] = nb::module_::import_("builtins");
    scope["_collect_file"] = std::move(collect_file);
    nb::exec(
        "def pytest_collect_file(parent, file_path):\n"
        "    return _collect_file(parent, file_path)\n",
        scope);
    nb::object hook = scope["pytest_collect_file"];
    hook.attr("__module__") = module.attr("__name__");
    hook.attr("__doc__") = kHookDoc;
    return hook;
}

void define_errors(nb::module_& module) {
    nb::object exception = nb::module_::import_("builtins").attr("Exception");
    kit::ClassBuilder(module, "KorvaleAssertionError", nb::make_tuple(exception), kErrorDoc)
        .build();
    kit::ClassBuilder(module, "KorvaleScenarioError", nb::make_tuple(exception), kScenarioErrorDoc)
        .build();
}

void define_broken_item(nb::module_& module, const nb::object& pytest) {
    kit::ClassBuilder builder(module, "BrokenScenarioItem", nb::make_tuple(pytest.attr("Item")),
                              kBrokenItemDoc);
    builder
        .initializer(
            "(self, /, *, problem, **kwargs)", kBrokenInitDoc,
            [module](nb::object self, nb::kwargs kwargs) {
                init_with(module, "BrokenScenarioItem", "problem", std::move(self),
                          std::move(kwargs));
            },
            nb::arg("self").none(), nb::arg("kwargs"))
        .documented_method(
            "runtest", "(self, /)", kBrokenRuntestDoc,
            [module](nb::object self) {
                raise_python(module.attr("KorvaleScenarioError").ptr(),
                             kit::utf8(self.attr("problem")));
            },
            nb::arg("self").none())
        .documented_method(
            "repr_failure", "(self, excinfo)", kShortReprDoc,
            [](nb::object, nb::object excinfo) {
                nb::object error = excinfo.attr("value");
                return loading().attr("printable")(nb::str(error));
            },
            nb::arg("self").none(), nb::arg("excinfo").none())
        .documented_method(
            "reportinfo", "(self, /)", kReportinfoDoc,
            [](nb::object self) {
                std::string label = "korvale: " + kit::text_form(self.attr("name"));
                return nb::make_tuple(self.attr("path"), nb::none(), kit::to_str(label));
            },
            nb::arg("self").none());
    builder.build();
}

void define_file(nb::module_& module, const nb::object& pytest) {
    kit::ClassBuilder builder(module, "ScenarioFile", nb::make_tuple(pytest.attr("File")),
                              kFileDoc);
    builder.documented_method(
        "collect", "(self, /)", kCollectDoc,
        [module](nb::object self) { return collect(module, std::move(self)); },
        nb::arg("self").none());
    builder.build();
}

void define_item(nb::module_& module, const nb::object& pytest) {
    kit::ClassBuilder builder(module, "ScenarioItem", nb::make_tuple(pytest.attr("Item")),
                              kItemDoc);
    builder
        .initializer(
            "(self, /, *, scenario, **kwargs)", kInitDoc,
            [module](nb::object self, nb::kwargs kwargs) {
                init_with(module, "ScenarioItem", "scenario", std::move(self), std::move(kwargs));
            },
            nb::arg("self").none(), nb::arg("kwargs"))
        .documented_method(
            "runtest", "(self, /)", kRuntestDoc,
            [module](nb::object self) { runtest(module, std::move(self)); }, nb::arg("self").none())
        .documented_method(
            "repr_failure", "(self, excinfo)", kReprFailureDoc,
            [module](nb::object self, nb::object excinfo) {
                return repr_failure(module, std::move(self), std::move(excinfo));
            },
            nb::arg("self").none(), nb::arg("excinfo").none())
        .documented_method("reportinfo", "(self, /)", kReportinfoDoc, &reportinfo,
                           nb::arg("self").none());
    builder.build();
}

}  // namespace

KORVALE_MODULE(suite_hook, module) {
    module.doc() = "pytest plug-in: run Korvale scenario files as test items.";
    kit::import_module(module, "importlib.util");
    kit::import_names(module, "pathlib", {"Path"});
    kit::import_module(module, "pytest");
    kit::import_names(module, "korvale.scenario", {"ScenarioConfig", "load_scenario"});
    nb::object pytest = module.attr("pytest");

    define_errors(module);
    define_file(module, pytest);
    define_item(module, pytest);
    define_broken_item(module, pytest);
    module.attr("pytest_collect_file") = python_hook(
        module, nb::cpp_function(
                    [module](nb::object parent, nb::object file_path) {
                        return collect_file(module, std::move(parent), std::move(file_path));
                    },
                    nb::arg("parent").none(), nb::arg("file_path").none()));
    module.attr("_load_agents_module") = kit::ClassBuilder::documented(
        module, "_load_agents_module", "(agents_path)", kLoadAgentsDoc,
        [](nb::object agents_path) { return load_agents(agents_path); },
        nb::arg("agents_path").none());
}
