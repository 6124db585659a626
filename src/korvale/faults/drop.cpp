// drop: stands for a lost message, delivered as a fallback text so the receiver still gets a turn.

#include <pybind11/pybind11.h>

#include "kit/params.hpp"
#include "kit/perturb.hpp"
#include "kit/registered.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kAction = "drop";
constexpr const char* kMarker = "_dropped";
constexpr const char* kFallback = "[MESSAGE DROPPED]";

const char* const kDoc = R"(Drop a message, delivering a fallback text in its place.

Stands for a lost message. Because the engine must always deliver something
(agents expect a turn), a dropped message is replaced by a configurable fallback text
instead of disappearing.

params:
    fallback (any, optional): the content delivered instead of the message's own.
        Default "[MESSAGE DROPPED]".
)";

py::object apply(py::object message, py::object params_object) {
    kit::Params params(params_object);
    py::object content = params.get("fallback", py::str(kFallback));
    return kit::marked_copy(message, content, kMarker, py::bool_(true));
}

}  // namespace

PYBIND11_MODULE(drop, module) {
    module.doc() = "The drop fault injector.";
    kit::bind_fault_host_names(module);
    kit::ClassBuilder builder = kit::fault_class(module, "DropFault", kAction, kDoc, &apply);
    kit::finish_fault(builder);
}
