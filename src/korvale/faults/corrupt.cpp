// corrupt: replaces a message's content with a garbled version, or appends to it.

#include <pybind11/pybind11.h>

#include "kit/params.hpp"
#include "kit/perturb.hpp"
#include "kit/registered.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kAction = "corrupt";
constexpr const char* kMarker = "_corrupted";
constexpr const char* kReplacement = "[CORRUPTED MESSAGE]";

const char* const kDoc = R"(Replace the message content with a garbled version, or append to it.

params:
    append (str, optional): when this key is present, the content becomes
        content + " " + append, and replacement is ignored.
    replacement (any, optional): otherwise the new content, taken as it is.
        Default "[CORRUPTED MESSAGE]".
)";

py::object apply(py::object message, py::object params_object) {
    kit::Params params(params_object);
    py::object content;
    if (params.has("append")) {
        content = kit::concat_text({{message.attr("content"), "message content"},
                                    {py::str(" "), "blank"},
                                    {params.get("append", py::none()), "parameter 'append'"}});
    } else {
        content = params.get("replacement", py::str(kReplacement));
    }
    return kit::marked_copy(message, content, kMarker, py::bool_(true));
}

}  // namespace

PYBIND11_MODULE(corrupt, module) {
    module.doc() = "The corrupt fault injector.";
    kit::bind_fault_host_names(module);
    kit::ClassBuilder builder = kit::fault_class(module, "CorruptFault", kAction, kDoc, &apply);
    kit::finish_fault(builder);
}
