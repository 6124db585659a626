// drop: stands for a lost message, delivered as a fallback text so the receiver still gets a turn.

#include <nanobind/nanobind.h>

#include "kit/bind/module.hpp"
#include "kit/bind/params.hpp"
#include "kit/bind/perturb.hpp"
#include "kit/bind/registered.hpp"

namespace nb = nanobind;

namespace {

constexpr const char* kAction = "drop";
constexpr const char* kMarker = "_dropped";
constexpr const char* kFallback = "[MESSAGE DROPPED]";

// fallback accepts any value, so the delivered content need not be text.
constexpr kit::Parameter kParameters[] = {
    {.key = "fallback",
     .kind = kit::Kind::any,
     .doc = "the content delivered instead of the message's own.",
     .fallback = kit::word(kFallback)},
};

const kit::ParameterDoc kDoc = {
    .before = R"(Drop a message, delivering a fallback text in its place.

Stands for a lost message. Because the engine must always deliver something
(agents expect a turn), a dropped message is replaced by a configurable fallback text
instead of disappearing.

)",
    .parameters = kParameters,
};

nb::object apply(nb::object message, nb::object params_object) {
    kit::Params params(params_object, kParameters);
    // The message's own content is never read. Only the fallback, by default "[MESSAGE DROPPED]",
    // is delivered.
    nb::object content = params.get("fallback");
    // The result is the marked_copy of the message with the fallback as content and _dropped set
    // to True.
    return kit::marked_copy(message, content, kMarker, nb::bool_(true));
}

}  // namespace

KORVALE_MODULE(drop, module) {
    module.doc() = "The drop fault injector.";
    kit::bind_fault_host_names(module);
    kit::ClassBuilder builder = kit::fault_class(module, "DropFault", kAction, kDoc, &apply);
    kit::finish_fault(builder);
}
