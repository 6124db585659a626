// hallucination: splices a plausible-sounding but false statement into a message's content.

#include <nanobind/nanobind.h>

#include "kit/bind/module.hpp"
#include "kit/bind/params.hpp"
#include "kit/bind/perturb.hpp"
#include "kit/bind/registered.hpp"

namespace nb = nanobind;

namespace {

constexpr const char* kAction = "hallucination";
constexpr const char* kMarker = "_hallucinated";
constexpr const char* kSummaryFrame = "[HALLUCINATED SUMMARY] ";

// find, replace and inject_fact fall back to None, so apply can tell an absent one with is_none().
// separator refuses None and falls back to a single space.
constexpr kit::Parameter kParameters[] = {
    {.key = "find",
     .kind = kit::Kind::text,
     .doc = "the text to replace in the content.",
     .fallback = kit::null()},
    {.key = "replace",
     .kind = kit::Kind::text,
     .doc = "the text put in place of find.",
     .fallback = kit::null()},
    {.key = "inject_fact",
     .kind = kit::Kind::text,
     .doc = "a false statement put before the content.",
     .fallback = kit::null()},
    {.key = "separator",
     .kind = kit::Kind::text,
     .doc = "what joins inject_fact and the content.",
     .fallback = kit::word(" "),
     .null_refused = true},
};

const kit::ParameterDoc kDoc = {
    .before = R"(Splice a plausible-sounding but false statement into the message content.

Tests whether downstream agents validate claims instead of accepting them at face value.

Modes, in priority order:
    replace_value: when find and replace are both given, every occurrence of find in the
        content is replaced by replace.
    inject_fact: when inject_fact is given, the content becomes
        inject_fact + separator + content.
    summary framing: otherwise the content becomes "[HALLUCINATED SUMMARY] " + content.

)",
    .parameters = kParameters,
    .after = R"(
Examples:
    # A hallucinated task ID
    - at_turn: 1
      action: hallucination
      target: executor
      params:
        find: "PROJ-101"
        replace: "PROJ-999"

    # An injected false fact
    - at_turn: 3
      action: hallucination
      target: reviewer
      params:
        inject_fact: "Note: the deadline was moved to tomorrow."
)",
};

// The content's own text replacement, so a content that is not text fails as it would in Python.
nb::object replace_value(nb::handle content, nb::handle find, nb::handle replace) {
    // An exact str is replaced directly through CPython, at every occurrence (count -1). Any other
    // content, a str subclass included, has its own replace method called, and that lookup raises
    // when the content has none.
    if (PyUnicode_CheckExact(content.ptr())) {
        PyObject* replaced = PyUnicode_Replace(content.ptr(), find.ptr(), replace.ptr(), -1);
        if (replaced == nullptr) throw nb::python_error();
        return nb::steal(replaced);
    }
    return content.attr("replace")(find, replace);
}

nb::object summary_framing(nb::handle content) {
    // Unlike the other modes, the content first goes through str(), so content that is not text is
    // framed by its str form instead of raising.
    return kit::concat_text(
        {{nb::str(kSummaryFrame), "summary frame"}, {nb::str(content), "message content"}});
}

nb::object apply(nb::object message, nb::object params_object) {
    kit::Params params(params_object, kParameters);
    nb::object find = params.text("find");
    nb::object replace = params.text("replace");
    nb::object inject_fact = params.text("inject_fact");
    nb::object separator = params.text("separator");
    nb::object content;
    // Mode order: find and replace together take priority even when inject_fact is also given. A
    // find without a replace falls through to the next modes.
    if (!find.is_none() && !replace.is_none()) {
        content = replace_value(message.attr("content"), find, replace);
    } else if (!inject_fact.is_none()) {
        // For example, inject_fact "Note: X." with separator " " and content "Done" gives "Note:
        // X. Done".
        content = kit::concat_text({{inject_fact, "parameter 'inject_fact'"},
                                    {separator, "parameter 'separator'"},
                                    {message.attr("content"), "message content"}});
    } else {
        // Reached when neither of the earlier modes applies, including when find or replace is
        // given alone.
        content = summary_framing(message.attr("content"));
    }
    // In every mode the result is a marked_copy with _hallucinated set to True.
    return kit::marked_copy(message, content, kMarker, nb::bool_(true));
}

}  // namespace

KORVALE_MODULE(hallucination, module) {
    module.doc() = "The hallucination fault injector.";
    kit::bind_fault_host_names(module);
    // Registers HallucinationFault under the "hallucination" action with this documentation and
    // apply.
    kit::ClassBuilder builder =
        kit::fault_class(module, "HallucinationFault", kAction, kDoc, &apply);
    kit::finish_fault(builder);
}
