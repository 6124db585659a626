// corrupt: replaces a message's content with a garbled version, or appends to it.

#include <nanobind/nanobind.h>

#include "kit/bind/module.hpp"
#include "kit/bind/params.hpp"
#include "kit/bind/perturb.hpp"
#include "kit/bind/registered.hpp"

namespace nb = nanobind;

namespace {

constexpr const char* kAction = "corrupt";
constexpr const char* kMarker = "_corrupted";
constexpr const char* kReplacement = "[CORRUPTED MESSAGE]";

// append must be text and refuses None. replacement takes any value, so a replacement that is not
// text becomes the content unchanged.
constexpr kit::Parameter kParameters[] = {
    {.key = "append",
     .kind = kit::Kind::text,
     .doc = "when this key is present, the content becomes\n"
            "content + \" \" + append, and replacement is ignored.",
     .null_refused = true},
    {.key = "replacement",
     .kind = kit::Kind::any,
     .doc = "otherwise the new content, taken as it is.",
     .fallback = kit::word(kReplacement)},
};

const kit::ParameterDoc kDoc = {
    .before = R"(Replace the message content with a garbled version, or append to it.

)",
    .parameters = kParameters,
};

nb::object apply(nb::object message, nb::object params_object) {
    kit::Params params(params_object, kParameters);
    nb::object content;
    // In the append form the joint is always one space. For example, content "Hi" and append "!!"
    // give "Hi !!".
    if (params.has("append")) {
        content = kit::concat_text({{message.attr("content"), "message content"},
                                    {nb::str(" "), "blank"},
                                    {params.get("append"), "parameter 'append'"}});
    } else {
        // The replacement is neither checked as text nor joined with the old content; it replaces
        // the content outright.
        content = params.get("replacement");
    }
    return kit::marked_copy(message, content, kMarker, nb::bool_(true));
}

}  // namespace

KORVALE_MODULE(corrupt, module) {
    module.doc() = "The corrupt fault injector.";
    kit::bind_fault_host_names(module);
    // Registers CorruptFault under the "corrupt" action with this documentation and apply.
    kit::ClassBuilder builder = kit::fault_class(module, "CorruptFault", kAction, kDoc, &apply);
    kit::finish_fault(builder);
}
