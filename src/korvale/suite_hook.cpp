// The pytest plug-in: scenario files become test items; running one loads the agents file beside
// the scenario, runs the simulation engine and fails with every property that did not always
// pass.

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

const char* const kAgentsModuleName = "_korvale_agents";
const char* const kFailureHeading = "Korvale scenario FAILED:\n";
constexpr Py_ssize_t kDetailsShown = 3;

const char* const kHookDoc =
    "Collect .yaml files that contain an 'agents' key as Korvale test items.";
const char* const kFileDoc =
    "A pytest collector that yields one ScenarioItem per YAML scenario file.";
const char* const kItemDoc = "A single pytest test item representing one Korvale scenario.";
const char* const kErrorDoc = "Raised when one or more property checks fail in a pytest run.";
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

[[noreturn]] void raise_python(PyObject* type, const std::string& message) {
    PyErr_SetObject(type, kit::to_str(message).ptr());
    throw py::error_already_set();
}

bool is_yaml_suffix(const py::object& file_path) {
    const std::string suffix = kit::utf8(py::str(file_path.attr("suffix")));
    return suffix == ".yaml" || suffix == ".yml";
}

bool contains(const py::handle& container, const py::handle& item) {
    const int found = PySequence_Contains(container.ptr(), item.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

// Parses the file only to decide; any ordinary error (no PyYAML, unreadable, bad YAML) means
// "not a scenario file".
bool looks_like_scenario(const py::object& file_path) {
    try {
        py::object yaml = py::module_::import("yaml");
        py::object stream = file_path.attr("open")();
        py::object parsed;
        try {
            parsed = yaml.attr("safe_load")(stream);
        } catch (...) {
            stream.attr("close")();
            throw;
        }
        stream.attr("close")();
        return PyDict_Check(parsed.ptr()) && contains(parsed, py::str("agents"));
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        return false;
    }
}

py::object collect_file(const py::module_& module, py::object parent, py::object file_path) {
    if (!is_yaml_suffix(file_path) || !looks_like_scenario(file_path)) return py::none();
    return module.attr("ScenarioFile").attr("from_parent")(parent, py::arg("path") = file_path);
}

// A lazy sequence of one item: iter(next_item, None), where next_item loads the scenario on its
// first call and returns None (the end) afterwards.
py::object collect(const py::module_& module, py::object self) {
    auto done = std::make_shared<bool>(false);
    py::cpp_function next_item([module, self, done]() -> py::object {
        if (*done) return py::none();
        *done = true;
        py::object scenario = module.attr("load_scenario")(self.attr("path"));
        return module.attr("ScenarioItem")
            .attr("from_parent")(self, py::arg("name") = scenario.attr("name"),
                                 py::arg("scenario") = scenario);
    });
    return py::module_::import("builtins").attr("iter")(next_item, py::none());
}

void init_item(const py::module_& module, py::object self, py::kwargs kwargs) {
    if (!kwargs.contains("scenario")) {
        raise_python(PyExc_TypeError,
                     "ScenarioItem.__init__() missing required keyword-only argument: 'scenario'");
    }
    py::object scenario = kwargs["scenario"];
    PyDict_DelItemString(kwargs.ptr(), "scenario");
    py::object base =
        py::module_::import("builtins").attr("super")(module.attr("ScenarioItem"), self);
    base.attr("__init__")(**kwargs);
    self.attr("scenario") = scenario;
}

py::object load_agents(const py::object& agents_path) {
    py::object util = py::module_::import("importlib.util");
    py::object spec = util.attr("spec_from_file_location")(kAgentsModuleName, agents_path);
    const std::string where = kit::text_form(agents_path);
    if (spec.is_none() || py::getattr(spec, "loader", py::none()).is_none()) {
        raise_python(PyExc_ImportError, "Cannot load: " + where);
    }
    py::object agents_module = util.attr("module_from_spec")(spec);
    spec.attr("loader").attr("exec_module")(agents_module);
    if (!py::hasattr(agents_module, "agents")) {
        raise_python(PyExc_AttributeError,
                     "'" + where + "' must define a top-level 'agents' dict.");
    }
    py::object agents = agents_module.attr("agents");
    if (!agents.is_none() && !PyDict_CheckExact(agents.ptr())) {
        raise_python(PyExc_TypeError, "'" + where + "' must define 'agents' as a dict, got " +
                                          kit::type_name(agents));
    }
    return agents;
}

py::object agents_path_of(const py::object& scenario_path, const py::object& scenario) {
    py::object folder = scenario_path.attr("parent");
    py::object agents_file = scenario.attr("agents_file");
    if (kit::as_truth(agents_file)) return folder.attr("joinpath")(agents_file);
    return folder.attr("joinpath")("agents.py");
}

// The adapters of the declared agents, in declared order; names the dict lacks are left out.
py::list declared_agents(const py::object& agents, const py::object& scenario,
                         const py::object& agents_path) {
    py::list chosen;
    for (py::handle declared : scenario.attr("agents")) {
        py::object name = declared.attr("name");
        if (agents.is_none()) {
            raise_python(PyExc_TypeError, "'" + kit::text_form(agents_path) +
                                              "' must define 'agents' as a dict, got None");
        }
        if (contains(agents, name)) chosen.append(agents[name]);
    }
    return chosen;
}

py::object checked(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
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

void runtest(const py::module_& module, py::object self) {
    py::object scenario = self.attr("scenario");
    py::object scenario_path = self.attr("path");
    py::object agents_path = agents_path_of(scenario_path, scenario);
    if (!kit::as_truth(agents_path.attr("exists")())) {
        module.attr("pytest").attr("skip")("No agents file found next to " +
                                           kit::text_form(scenario_path.attr("name")));
        return;
    }
    py::object agents = load_agents(agents_path);
    py::list chosen = declared_agents(agents, scenario, agents_path);
    py::object engine_class = py::module_::import("korvale.engine").attr("SimulationEngine");
    py::object engine = engine_class(chosen, scenario);
    py::object traces = engine.attr("run")();
    py::object summary = engine.attr("summarize")(traces);
    std::vector<std::string> lines;
    for (py::handle entry : summary.attr("property_results").attr("items")()) {
        py::tuple pair(py::reinterpret_borrow<py::object>(entry));
        py::object rate = pair[1].attr("pass_rate");
        const int below = PyObject_RichCompareBool(rate.ptr(), py::float_(1.0).ptr(), Py_LT);
        if (below < 0) throw py::error_already_set();
        if (below == 1) lines.push_back(failure_line(pair[0], pair[1]));
    }
    if (lines.empty()) return;
    std::string message = lines.front();
    for (std::size_t i = 1; i < lines.size(); ++i) message += "\n" + lines[i];
    raise_python(module.attr("KorvaleAssertionError").ptr(), message);
}

py::object repr_failure(const py::module_& module, py::object self, py::object excinfo) {
    py::object error = excinfo.attr("value");
    const int ours = PyObject_IsInstance(error.ptr(), module.attr("KorvaleAssertionError").ptr());
    if (ours < 0) throw py::error_already_set();
    if (ours == 1) return kit::to_str(kFailureHeading + kit::text_form(error));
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

void define_error(py::module_& module) {
    py::object exception = py::module_::import("builtins").attr("Exception");
    kit::ClassBuilder(module, "KorvaleAssertionError", py::make_tuple(exception), kErrorDoc)
        .build();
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
                         init_item(module, std::move(self), std::move(kwargs));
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
    py::module_::import("importlib.util");
    module.attr("importlib") = py::module_::import("importlib");
    module.attr("Path") = py::module_::import("pathlib").attr("Path");
    py::object pytest = py::module_::import("pytest");
    module.attr("pytest") = pytest;
    py::module_ scenario = py::module_::import("korvale.scenario");
    module.attr("ScenarioConfig") = scenario.attr("ScenarioConfig");
    module.attr("load_scenario") = scenario.attr("load_scenario");

    define_error(module);
    define_file(module, pytest);
    define_item(module, pytest);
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
