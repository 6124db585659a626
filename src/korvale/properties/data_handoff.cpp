// ensures_data_handoff: every declared piece of data must travel from its sender to its
// receiver in at least one message.

#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <string_view>

#include "kit/bind/module.hpp"
#include "kit/bind/params.hpp"
#include "kit/bind/registered.hpp"
#include "kit/bind/result.hpp"
#include "kit/bind/text.hpp"
#include "kit/search/unicode.hpp"
#include "kit/store/content_search.hpp"
#include "kit/store/views.hpp"

namespace nb = nanobind;

namespace {

// The property name that every result from check carries and that the checker class is registered
// under.
constexpr const char* kName = "ensures_data_handoff";

// Only "flows" is a real list parameter; the dotted keys document the entries of each flow
// mapping, which read_flow fetches one by one.
constexpr kit::Parameter kParameters[] = {
    {.key = "flows",
     .kind = kit::Kind::list,
     .doc = "the pieces of data that must travel, each with",
     .fallback = kit::empty_list(),
     .items = kit::Items::mapping,
     .mandatory = true},
    {.key = "flows[*].from",
     .kind = kit::Kind::text,
     .doc = "the sender; any sender to `to` when left out.",
     .names_agent = true},
    {.key = "flows[*].to",
     .kind = kit::Kind::text,
     .doc = "the receiver; any receiver when left out.",
     .names_agent = true},
    {.key = "flows[*].field",
     .kind = kit::Kind::text,
     .doc = "a key of the sender's setup data whose value must appear."},
    {.key = "flows[*].value",
     .kind = kit::Kind::text,
     .doc = "literal text that must appear, when there is no `field`."},
};

const kit::ParameterDoc kDoc = {
    .before = R"(Verify that Agent A actually shares specific data with Agent B.

)",
    .parameters = kParameters,
    .after = R"(
Example:
    assertions:
      - name: ensures_data_handoff
        params:
          flows:
            - from: coordinator
              to: executor
              field: task_id      # key in coordinator's setup data
            - from: coordinator
              to: reviewer
              value: "approved"   # literal string that must appear

Each declared flow must appear in at least one message from `from` to `to`, or in any message
received by `to` when the flow has no `from`. A `field` names a key of the sender's setup data
and takes precedence over `value`; when the sender's setup lacks that key, the field's name
itself is looked for.
)",
};

// Each member holds the flow's entry under the same key, as kit::as_text returned it; blank
// members mean the entry was left out.
struct Flow {
    nb::object from;
    nb::object to;
    nb::object field;
    nb::object value;
};

// flow.get(key): a dict is read directly; anything else must offer get().
nb::object flow_get(nb::handle flow, const char* key) {
    // An exact dict is read without calling Python code, with None for a missing key; any other
    // object's own get() decides what a missing key gives.
    if (PyDict_CheckExact(flow.ptr())) return kit::lookup(flow, key, nb::none());
    return flow.attr("get")(nb::str(key));
}

Flow read_flow(nb::handle flow, std::size_t index) {
    // Labels errors by position and key, e.g. the third flow's receiver is reported as
    // flows[2]['to'].
    const std::string where = "flows[" + std::to_string(index) + "]";
    auto text = [&](const char* key) {
        return kit::as_text(flow_get(flow, key), where + "['" + key + "']");
    };
    return Flow{
        .from = text("from"), .to = text("to"), .field = text("field"), .value = text("value")};
}

// The text the flow must carry; none for a flow with neither field nor value.
std::optional<nb::str> expected_text(const Flow& flow, nb::handle scenario) {
    // A field wins over a value. The sender's setup is looked up under an empty string when `from`
    // is blank. Example: field task_id with coordinator setup {"task_id": 42} gives the text "42".
    if (!kit::is_blank(flow.field)) {
        nb::object owner = kit::is_blank(flow.from) ? nb::str("") : flow.from;
        nb::object setup = kit::lookup(scenario.attr("setup"), owner, nb::dict());
        if (PyDict_Check(setup.ptr()) && kit::holds(setup, flow.field)) {
            // Through an object: nb::str(setup[key]) would take the value for a str, unconverted.
            nb::object value = setup[flow.field];
            return nb::str(value);
        }
        // The setup is not a dict or lacks the key, so the field's own name is the text to find.
        return nb::borrow<nb::str>(flow.field);
    }
    if (!kit::is_blank(flow.value)) return nb::borrow<nb::str>(flow.value);
    return std::nullopt;
}

// Whether a message from the flow's sender to its receiver (either left out: anyone) carries
// the expected text, lower-cased on both sides.
bool observed(const kit::Messages& messages, const Flow& flow, std::string_view lowered) {
    const bool any_sender = kit::is_blank(flow.from);
    const bool any_receiver = kit::is_blank(flow.to);
    const kit::Value from = kit::Value::of(flow.from, false);
    const kit::Value to = kit::Value::of(flow.to, false);
    const kit::NameMatch is_from(messages, from);
    const kit::NameMatch is_to(messages, to);
    // Whether message i goes the flow's way, as far as telling it needs no Python.
    auto likely = [&](std::size_t i) {
        return (any_sender || is_from.surely(messages.sender(i, kit::SenderRule::Strict))) &&
               (any_receiver || is_to.surely(messages.receiver(i)));
    };
    // The matchers and the prefetch test are built above while the GIL is held; the walk over
    // messages runs without it.
    nb::gil_scoped_release native;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const std::size_t ahead = i + kit::kMessagesAhead;
        if (ahead < messages.size() && likely(ahead)) messages.prefetch(ahead);
        if (!any_sender && !is_from(messages.sender(i, kit::SenderRule::Strict))) continue;
        if (!any_receiver && !is_to(messages.receiver(i))) continue;
        // Both sides are lower-cased, so an expected "Approved" matches content holding
        // "APPROVED"; the first matching message ends the walk.
        if (kit::lower_content(messages, i).contains(lowered)) return true;
    }
    return false;
}

// A left-out sender or receiver is shown as "any" in the failure details.
std::string endpoint(nb::handle name) {
    return kit::is_blank(name) ? "any" : kit::utf8(name);
}

// The label names the field when there is one, else the literal value; the text after '=' is what
// was actually searched, e.g. field 'task_id' = '42'.
std::string not_observed(const Flow& flow, const nb::str& expected) {
    const std::string label = kit::is_blank(flow.field) ? "value '" + kit::utf8(flow.value) + "'"
                                                        : "field '" + kit::utf8(flow.field) + "'";
    return "Required data handoff not observed: " + endpoint(flow.from) + " \u2192 " +
           endpoint(flow.to) + " (" + label + " = '" + kit::utf8(expected) +
           "' never appeared in transit).";
}

nb::object check(nb::object trace, nb::object scenario, nb::object params_object) {
    kit::Params params(params_object, kParameters);
    nb::object flows = params.list("flows");
    // A missing or empty flow list passes without reading the trace.
    if (flows.is_none() || nb::len(flows) == 0) {
        return kit::make_result(kName, true, "No required data handoffs declared; check skipped.");
    }
    const kit::Messages messages(trace);
    // A copy: a flow's get() is user code that could resize the list.
    nb::tuple entries(flows);
    // Flows are checked in list order, and the first one not observed decides the failing result.
    for (std::size_t index = 0; index < entries.size(); ++index) {
        const Flow flow = read_flow(entries[index], index);
        std::optional<nb::str> expected = expected_text(flow, scenario);
        // A flow with neither field nor value is skipped, yet it is still counted in the "All N"
        // total below.
        if (!expected) continue;
        if (observed(messages, flow, kit::lower_text(kit::utf8(*expected)))) continue;
        return kit::make_result(kName, false, not_observed(flow, *expected));
    }
    return kit::make_result(
        kName, true,
        "All " + std::to_string(entries.size()) + " required data handoff(s) observed.");
}

}  // namespace

// Registers DataHandoffChecker with check as the function that judges a trace.
KORVALE_MODULE(data_handoff, module) {
    module.doc() = "The ensures_data_handoff property checker.";
    kit::ClassBuilder builder =
        kit::checker_class(module, "DataHandoffChecker", kName, kDoc, &check);
    kit::finish_checker(builder);
}
