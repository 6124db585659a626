// latency: delays a message by sleeping before it is delivered; the content is left alone.

#include <pybind11/pybind11.h>

#include "kit/keep.hpp"
#include "kit/params.hpp"
#include "kit/perturb.hpp"
#include "kit/pyclass.hpp"
#include "kit/registered.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kAction = "latency";
constexpr const char* kMarker = "_latency_ms";

const char* const kDoc = R"(Simulate delivery latency by sleeping before delivery.

The content is left as it is; the copy's metadata records the delay used under "_latency_ms".
The sleep is real time: keep delays at 10 ms or less where runs must stay fast, and use
realistic values of 200 to 2000 ms for production-like simulations.

params:
    delay_ms (int, optional): how long to wait, in milliseconds. Default 100.
)";

// The module itself, so that its `time` binding is looked up at every call: a host or a test
// that replaces `time` or `time.sleep` is obeyed.
py::handle this_module;

void sleep_for(const kit::Integer& delay_ms) {
    if (delay_ms.is_none()) {
        throw py::type_error("parameter 'delay_ms' is None; an integer is needed here");
    }
    py::object seconds = py::reinterpret_steal<py::object>(
        PyNumber_TrueDivide(delay_ms.object().ptr(), py::float_(1000.0).ptr()));
    if (!seconds) throw py::error_already_set();
    this_module.attr("time").attr("sleep")(seconds);
}

py::object apply(py::object message, py::object params_object) {
    kit::Params params(params_object);
    kit::Integer delay_ms = params.integer("delay_ms", py::int_(100));
    sleep_for(delay_ms);
    return kit::marked_copy(message, kMarker, delay_ms.object());
}

}  // namespace

PYBIND11_MODULE(latency, module) {
    module.doc() = "The latency fault injector.";
    kit::import_module(module, "time");
    kit::bind_fault_host_names(module);
    this_module = kit::keep(py::reinterpret_borrow<py::object>(module));
    kit::ClassBuilder builder = kit::fault_class(module, "LatencyFault", kAction, kDoc, &apply);
    kit::finish_fault(builder);
}
