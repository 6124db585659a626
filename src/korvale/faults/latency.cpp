// latency: delays a message by sleeping before it is delivered; the content is left alone.

#include <nanobind/nanobind.h>

#include "kit/bind/errors.hpp"
#include "kit/bind/keep.hpp"
#include "kit/bind/module.hpp"
#include "kit/bind/params.hpp"
#include "kit/bind/perturb.hpp"
#include "kit/bind/pyclass.hpp"
#include "kit/bind/registered.hpp"

namespace nb = nanobind;

namespace {

constexpr const char* kAction = "latency";
constexpr const char* kMarker = "_latency_ms";

constexpr kit::Parameter kParameters[] = {
    {.key = "delay_ms",
     .kind = kit::Kind::integer,
     .doc = "how long to wait, in milliseconds.",
     .fallback = kit::whole(100),
     // The sleep takes no more than 2**63 nanoseconds.
     .range = {.minimum = 0,
               .maximum = 9'223'372'036'854,
               .beyond = kit::Beyond::refuse,
               .effect = "the sleep refuses a negative delay or one of more than 292 years"}},
};

const kit::ParameterDoc kDoc = {
    .before = R"(Simulate delivery latency by sleeping before delivery.

The content is left as it is; the copy's metadata records the delay used under "_latency_ms".
The sleep is real time: keep delays at 10 ms or less where runs must stay fast, and use
realistic values of 200 to 2000 ms for production-like simulations.

)",
    .parameters = kParameters,
};

// The module itself, so that its `time` binding is looked up at every call: a host or a test
// that replaces `time` or `time.sleep` is obeyed.
nb::handle this_module;

void sleep_for(const kit::Integer& delay_ms) {
    if (delay_ms.is_none()) {
        throw kit::type_error("parameter 'delay_ms' is None; an integer is needed here");
    }
    nb::object seconds =
        nb::steal(PyNumber_TrueDivide(delay_ms.object().ptr(), nb::float_(1000.0).ptr()));
    if (!seconds) throw nb::python_error();
    this_module.attr("time").attr("sleep")(seconds);
}

nb::object apply(nb::object message, nb::object params_object) {
    kit::Params params(params_object, kParameters);
    kit::Integer delay_ms = params.integer("delay_ms");
    sleep_for(delay_ms);
    return kit::marked_copy(message, kMarker, delay_ms.object());
}

}  // namespace

KORVALE_MODULE(latency, module) {
    module.doc() = "The latency fault injector.";
    kit::import_module(module, "time");
    kit::bind_fault_host_names(module);
    this_module = kit::keep(nb::borrow<nb::object>(module));
    kit::ClassBuilder builder = kit::fault_class(module, "LatencyFault", kAction, kDoc, &apply);
    kit::finish_fault(builder);
}
