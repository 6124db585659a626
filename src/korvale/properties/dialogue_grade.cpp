// dialogue_grade: a weighted score of one agent's messages (average length, brevity,
// acknowledgements) that passes when it reaches a minimum.

#include <nanobind/nanobind.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kit/bind/errors.hpp"
#include "kit/bind/format.hpp"
#include "kit/bind/module.hpp"
#include "kit/bind/params.hpp"
#include "kit/bind/pyclass.hpp"
#include "kit/bind/registered.hpp"
#include "kit/bind/result.hpp"
#include "kit/bind/text.hpp"
#include "kit/search/term_search.hpp"
#include "kit/search/unicode.hpp"
#include "kit/store/content_search.hpp"
#include "kit/store/views.hpp"

namespace nb = nanobind;

namespace {

constexpr const char* kName = "dialogue_grade";
// The fallback for ack_markers, also exported to Python as the tuple _DEFAULT_ACK_MARKERS.
const char* const kDefaultAckMarkers[] = {"acknowledged", "understood", "confirmed", "noted",
                                          "received"};

// The dotted weights.* entries give each weight its declared default of 1.0, which weight() looks
// up when the mapping lacks that key.
constexpr kit::Parameter kParameters[] = {
    kit::judged_agent("the agent whose messages are graded; without it the check is\n"
                      "skipped."),
    {.key = "min_score",
     .kind = kit::Kind::fraction,
     .doc = "lowest score that passes.",
     .fallback = kit::fractional(0.5),
     .range = {.minimum = 0,
               .maximum = 1,
               .minimum_open = true,
               .effect = "every score passes (0 or less) or none does (above 1)"}},
    {.key = "min_avg_length",
     .kind = kit::Kind::integer,
     .doc = "average length that earns a full length score.",
     .fallback = kit::whole(50)},
    {.key = "max_msg_length",
     .kind = kit::Kind::integer,
     .doc = "longest message that still counts as brief.",
     .fallback = kit::whole(500)},
    {.key = "ack_markers",
     .kind = kit::Kind::list,
     .doc = "acknowledgement keywords.",
     .fallback = kit::words(kDefaultAckMarkers),
     .items = kit::Items::text,
     .null_refused = true},
    {.key = "weights",
     .kind = kit::Kind::mapping,
     .doc = "weights of the sub-metrics, equal unless given, under the keys",
     .fallback = kit::empty_mapping(),
     .null_refused = true},
    {.key = "weights.avg_length",
     .kind = kit::Kind::fraction,
     .doc = "the weight of the length score.",
     .fallback = kit::fractional(1.0)},
    {.key = "weights.brevity",
     .kind = kit::Kind::fraction,
     .doc = "the weight of the brevity score.",
     .fallback = kit::fractional(1.0)},
    {.key = "weights.ack",
     .kind = kit::Kind::fraction,
     .doc = "the weight of the acknowledgement score.",
     .fallback = kit::fractional(1.0)},
};

const kit::ParameterDoc kDoc = {
    .before = R"(Score the overall quality of an agent's messages.

The score is an aggregate in [0, 1]; the check passes when it is at least min_score.
It is the weighted mean of three sub-metrics:
    avg_length: the average message length in characters, divided by min_avg_length
        (capped at 1.0).
    brevity: the fraction of messages no longer than max_msg_length characters.
    ack: the fraction of messages that contain at least one acknowledgement marker
        (case-insensitive).

)",
    .parameters = kParameters,
    .after = R"(
Example:
    assertions:
      - name: dialogue_grade
        params:
          agent: executor
          min_score: 0.6
          min_avg_length: 80
          max_msg_length: 400
)",
};

const char* const kBrevityDoc = "Fraction of messages with character count <= max_length.";
const char* const kAckDoc = "Fraction of messages containing at least one acknowledgement marker.";

// Only an exact list passes, not a subclass; the result is a new reference to the same list, not a
// copy.
nb::list require_list(nb::handle value, const char* what) {
    if (!PyList_CheckExact(value.ptr())) {
        throw kit::type_error(std::string(what) + " must be a list, got " + kit::type_name(value));
    }
    return nb::borrow<nb::list>(value);
}

// The sub-scores, from the lengths of the graded texts and how many of them acknowledge.

double average_length(const std::vector<std::size_t>& lengths) {
    // The sum is kept in 64 bits before dividing: lengths 40, 60 and 80 give 60.0; no lengths give
    // 0.0.
    if (lengths.empty()) return 0.0;
    std::uint64_t total = 0;
    for (std::size_t length : lengths) total += length;
    return static_cast<double>(total) / static_cast<double>(lengths.size());
}

double brevity_rate(const std::vector<std::size_t>& lengths, std::int64_t max_length) {
    // No lengths count as all brief. Lengths compare as signed, so a negative bound counts none
    // brief: lengths 100 and 600 with bound 500 give 0.5.
    if (lengths.empty()) return 1.0;
    std::size_t brief = 0;
    for (std::size_t length : lengths) {
        if (static_cast<std::int64_t>(length) <= max_length) ++brief;
    }
    return static_cast<double>(brief) / static_cast<double>(lengths.size());
}

double ack_rate(std::size_t acknowledging, std::size_t count) {
    // Zero messages give 0.0 rather than dividing by zero.
    if (count == 0) return 0.0;
    return static_cast<double>(acknowledging) / static_cast<double>(count);
}

// The markers lower-cased, in list order; `markers` must be exactly a list of texts.
std::vector<std::string> lowered_markers(nb::handle markers_object, const char* what) {
    std::vector<std::string> lowered;
    // Reading through a tuple copy means changes to the list during reading are not seen; each
    // item must be text, and duplicates are kept.
    for (nb::handle marker : nb::tuple(require_list(markers_object, what))) {
        kit::require_text(marker, "each acknowledgement marker");
        lowered.push_back(kit::lower_text(kit::utf8(marker)));
    }
    return lowered;
}

bool acknowledges(std::string_view lowered_text, const std::vector<std::string>& markers) {
    for (const std::string& marker : markers) {
        // Exact matching is enough because both the text and the markers are already lower-cased;
        // the first marker found ends the search.
        if (kit::contains(lowered_text, marker, kit::Case::Exact)) return true;
    }
    return false;
}

// The module functions, over a list of texts (read through a copy of its items).

std::vector<std::size_t> lengths_of_texts(nb::handle messages_object) {
    // An exact list is required and each item must be text before its length is taken.
    nb::list messages = require_list(messages_object, "messages");
    std::vector<std::size_t> lengths;
    lengths.reserve(nb::len(messages));
    for (nb::handle text : nb::tuple(messages)) {
        kit::require_text(text, "each message");
        lengths.push_back(kit::length(text));
    }
    return lengths;
}

double ack_rate_of_texts(nb::handle messages_object, nb::handle markers_object) {
    // All markers are checked and lowered before any message is read, so a bad marker raises even
    // for an empty message list.
    nb::tuple messages(require_list(messages_object, "messages"));
    const std::vector<std::string> markers = lowered_markers(markers_object, "markers");
    std::size_t acknowledging = 0;
    for (nb::handle text : messages) {
        kit::require_text(text, "each message");
        if (acknowledges(kit::lower_text(kit::utf8(text)), markers)) ++acknowledging;
    }
    return ack_rate(acknowledging, messages.size());
}

// A weight by the host's float(): numbers and numeric text. A rejected value keeps the error's
// kind and names the entry; NaN is refused, as it would make any score fail or pass unseen.
double weight(nb::handle weights, const char* key) {
    // A key missing from the mapping takes the declared default of weights.<key>.
    nb::object value =
        kit::lookup(weights, key, kit::declared_default(kParameters, std::string("weights.") + key));
    const std::string what = std::string("parameter 'weights' entry '") + key + "'";
    // Anything float() accepts passes, such as 2, 0.5 or the text "0.5"; the result is a new
    // reference, released after its value is read.
    PyObject* number = PyNumber_Float(value.ptr());
    if (number == nullptr) {
        // The pending Python error is taken first so its kind can be tested: ValueError and
        // TypeError are raised again with the entry's name, any other error unchanged.
        nb::python_error error;
        const std::string message =
            what + " must be a number or numeric text, got " + kit::repr_form(value);
        if (error.matches(PyExc_ValueError)) throw kit::value_error(message);
        if (error.matches(PyExc_TypeError)) throw kit::type_error(message);
        throw error;
    }
    const double result = PyFloat_AS_DOUBLE(number);
    Py_DECREF(number);
    return kit::refuse_nan(result, what);
}

// Raw weights as given, not scaled; check divides by their sum.
struct Weights {
    double avg;
    double brev;
    double ack;
};

Weights read_weights(const kit::Params& params) {
    nb::object weights = params.get("weights");
    // None is refused explicitly before the mapping check; the entries are then read in the order
    // avg_length, brevity, ack, so the first bad one is reported.
    if (weights.is_none()) {
        throw kit::attribute_error("parameter 'weights' is None; a mapping of weights is needed");
    }
    kit::as_mapping(weights, "parameter 'weights'");
    return Weights{.avg = weight(weights, "avg_length"),
                   .brev = weight(weights, "brevity"),
                   .ack = weight(weights, "ack")};
}

nb::list default_markers() {
    nb::list markers;
    // Builds a fresh list of str from the C array, for the module attribute.
    for (const char* marker : kDefaultAckMarkers) markers.append(nb::str(marker));
    return markers;
}

// The parameters, converted in reading order (braced initialisers run left to right).
struct Settings {
    nb::object agent;
    double min_score;
    kit::Integer min_avg_length;
    kit::Integer max_msg_length;
    // Kept unconverted here; check lowers it only after the lengths are taken, so a non-list value
    // raises only then.
    nb::object ack_markers;
    Weights weights;
};

Settings read_settings(const kit::Params& params) {
    // Every parameter is read and checked here, before the blank-agent skip in check, so an
    // invalid setting raises even when the check is skipped.
    return Settings{
        .agent = params.text("agent"),
        .min_score = params.fraction("min_score"),
        .min_avg_length = params.integer("min_avg_length"),
        .max_msg_length = params.integer("max_msg_length"),
        .ack_markers = params.list("ack_markers"),
        .weights = read_weights(params),
    };
}

// Where the agent's messages are, in trace order; each content is taken (a read that fails
// raises here), and used as text only when its length is taken.
std::vector<std::size_t> graded_messages(const kit::Messages& messages, const kit::Value& agent) {
    // The sender is matched under the FallbackToAgent rule, and each graded content is read in
    // trace order, so a failing read raises before any length is taken.
    nb::gil_scoped_release native;
    std::vector<std::size_t> graded;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (!kit::same(messages.sender(i, kit::SenderRule::FallbackToAgent), agent)) continue;
        messages.read_content(i);
        graded.push_back(i);
    }
    return graded;
}

// Their lengths in code points; a graded content that is not text raises here.
std::vector<std::size_t> lengths_of(const kit::Messages& messages,
                                    const std::vector<std::size_t>& graded) {
    nb::gil_scoped_release native;
    std::vector<std::size_t> lengths;
    lengths.reserve(graded.size());
    for (std::size_t k = 0; k < graded.size(); ++k) {
        // The graded message kMessagesAhead places ahead is prefetched while this one is measured.
        if (k + kit::kMessagesAhead < graded.size()) {
            messages.prefetch(graded[k + kit::kMessagesAhead]);
        }
        const std::string_view content = messages.content(graded[k]);
        // An ASCII content has one code point per byte, so its byte size is used; otherwise code
        // points are counted: "héllo" is 6 bytes but 5 code points.
        lengths.push_back(messages.content_ascii(graded[k]) ? content.size()
                                                            : kit::codepoints(content));
    }
    return lengths;
}

// How many of them hold a marker.
std::size_t acknowledging(const kit::Messages& messages, const std::vector<std::size_t>& graded,
                          std::vector<std::string> markers) {
    // The search is built from the lowered markers while the GIL is still held; found is reused
    // across messages and any_term reports whether any marker occurs in that message.
    const kit::TermSearch search(std::move(markers));
    nb::gil_scoped_release native;
    kit::TermSearch::Found found;
    std::size_t count = 0;
    for (std::size_t k = 0; k < graded.size(); ++k) {
        if (k + kit::kMessagesAhead < graded.size()) {
            messages.prefetch(graded[k + kit::kMessagesAhead]);
        }
        if (kit::any_term(search, messages, graded[k], found)) ++count;
    }
    return count;
}

// The average length is printed with no decimals and the scores with two.
std::string breakdown(const std::string& agent, double composite, double min_score, double avg_len,
                      double avg_len_score, double brev_score, double ack_score) {
    return "Dialogue grade score for '" + agent + "': " + kit::two_decimals(composite) +
           " (threshold: " + kit::two_decimals(min_score) +
           "). avg_length=" + kit::fixed(avg_len, 0) +
           "chars (score=" + kit::two_decimals(avg_len_score) +
           "), brevity=" + kit::two_decimals(brev_score) +
           ", ack_rate=" + kit::two_decimals(ack_score) + ".";
}

nb::object check(nb::object trace, nb::object, nb::object params_object) {
    kit::Params params(params_object, kParameters);
    Settings settings = read_settings(params);
    // A blank agent skips the check only after every setting was read.
    if (kit::is_blank(settings.agent)) {
        return kit::make_result(kName, true, "No agent specified; check skipped.");
    }
    const std::string agent = kit::utf8(settings.agent);
    const kit::Messages messages(trace);
    const std::vector<std::size_t> graded =
        graded_messages(messages, kit::Value::of(settings.agent, false));
    // An agent with no messages skips the check, so the later divisions always have at least one
    // graded message.
    if (graded.empty()) {
        return kit::make_result(kName, true,
                                "No messages found for '" + agent + "'; check skipped.");
    }
    const std::vector<std::size_t> lengths = lengths_of(messages, graded);
    const double avg_len = average_length(lengths);
    const std::int64_t min_avg_length = settings.min_avg_length.get();
    const double avg_len_score =
        min_avg_length > 0 ? std::min(avg_len / static_cast<double>(min_avg_length), 1.0) : 1.0;
    const double brev_score = brevity_rate(lengths, settings.max_msg_length.get());
    std::vector<std::string> markers =
        lowered_markers(settings.ack_markers, "parameter 'ack_markers'");
    const double ack_score =
        ack_rate(acknowledging(messages, graded, std::move(markers)), graded.size());
    const Weights& w = settings.weights;
    const double total_w = w.avg + w.brev + w.ack;
    // The test is on the exact sum, so weights such as 1, -1 and 0 are refused as well.
    if (total_w == 0.0) {
        throw kit::value_error(
            "parameter 'weights' sums to zero (avg_length=" + kit::text_form(nb::float_(w.avg)) +
            ", brevity=" + kit::text_form(nb::float_(w.brev)) +
            ", ack=" + kit::text_form(nb::float_(w.ack)) + "); no score can be computed");
    }
    // With weights 1, 1, 1 and scores 0.8, 0.5 and 0.0 this is 1.3 / 3, about 0.43, below the
    // default 0.5.
    const double composite =
        (w.avg * avg_len_score + w.brev * brev_score + w.ack * ack_score) / total_w;
    // A score equal to min_score passes.
    const bool passed = composite >= settings.min_score;
    std::string details = breakdown(agent, composite, settings.min_score, avg_len, avg_len_score,
                                    brev_score, ack_score);
    if (!passed) {
        details += " Score " + kit::two_decimals(composite) + " below minimum " +
                   kit::two_decimals(settings.min_score) + ".";
    }
    return kit::make_result(kName, passed, details);
}

}  // namespace

// Exports the default markers and three helpers that score a plain list of texts, then the checker
// class.
KORVALE_MODULE(dialogue_grade, module) {
    module.doc() = "The dialogue_grade property checker.";
    module.attr("_DEFAULT_ACK_MARKERS") = nb::tuple(default_markers());
    kit::define_documented(
        module, "_average_length", "(messages)",
        "Average length in code points of the message texts; 0.0 for none.",
        [](nb::object messages) { return average_length(lengths_of_texts(messages)); },
        nb::arg("messages").none());
    kit::define_documented(
        module, "_brevity_rate", "(messages, max_length)", kBrevityDoc,
        [](nb::object messages, nb::object max_length) {
            // The bound is converted before the messages are read, so a bad max_length raises
            // first.
            const kit::Integer bound = kit::as_integer(max_length, "max_length");
            const std::vector<std::size_t> lengths = lengths_of_texts(messages);
            return brevity_rate(lengths, bound.get());
        },
        nb::arg("messages").none(), nb::arg("max_length").none());
    kit::define_documented(module, "_ack_rate", "(messages, markers)", kAckDoc, &ack_rate_of_texts,
                           nb::arg("messages").none(), nb::arg("markers").none());
    kit::ClassBuilder builder =
        kit::checker_class(module, "DialogueGradeChecker", kName, kDoc, &check);
    kit::finish_checker(builder);
}
