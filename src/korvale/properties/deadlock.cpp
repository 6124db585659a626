// no_deadlock: a conversation stuck on one message, or on one pair of messages sent back and
// forth.

#include <nanobind/nanobind.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/bind/module.hpp"
#include "kit/bind/params.hpp"
#include "kit/bind/pyclass.hpp"
#include "kit/bind/registered.hpp"
#include "kit/bind/result.hpp"
#include "kit/bind/text.hpp"
#include "kit/search/unicode.hpp"
#include "kit/store/views.hpp"

namespace nb = nanobind;

namespace {

constexpr const char* kName = "no_deadlock";
// The fewest messages a ping-pong run can span, three repeats of a two-message pair; the window
// loop stops once fewer than six messages remain from its start, and check runs the ping-pong test
// only on traces this long.
constexpr std::size_t kPingPongMinimum = 6;
// A run counts from this many consecutive copies of the pair, the window's own pair included.
constexpr std::size_t kPingPongRepeats = 3;

// The range's effect text covers a lookback under 1, which check does not skip and which
// recent_start turns into a start by Python's slice rules.
constexpr kit::Parameter kParameters[] = {
    {.key = "lookback",
     .kind = kit::Kind::integer,
     .doc = "how many trailing messages the all-same test compares.",
     .fallback = kit::whole(4),
     .range = {.minimum = 1,
               .effect = "the all-same test then compares every message, or all but the "
                         "first few, instead of the last few"}},
};

const kit::ParameterDoc kDoc = {
    .before = R"(Check that agents don't get stuck in a deadlock or ping-pong loop.

Two detection modes:
    all-same: identical content in the last N messages (of all agents).
    ping-pong: the same pair of messages alternating at least three times.

)",
    .parameters = kParameters,
};

// Contents with white space trimmed from both ends, case kept; each is trimmed once, when a test
// first reaches it, so a content that is not text raises where a plain loop would.
class Normalised {
  public:
    // One slot per message, each empty until first asked for; the Messages it refers to must
    // outlive this object.
    explicit Normalised(const kit::Messages& messages)
        : messages_(messages), trimmed_(messages.size()), known_(messages.size(), false) {}

    // i must be below messages.size(), the size both vectors were built with; later calls for the
    // same i return the stored view without trimming again.
    std::string_view operator()(std::size_t i) {
        if (!known_[i]) {
            // Trimming reads both ends of each content in turn: the ends ahead are asked for.
            messages_.prefetch(i + kit::kMessagesAhead);
            trimmed_[i] = kit::strip_text(messages_.content(i));
            known_[i] = true;
        }
        return trimmed_[i];
    }

  private:
    const kit::Messages& messages_;
    std::vector<std::string_view> trimmed_;
    std::vector<bool> known_;
};

// Builds a Python list of the event objects in the half-open range [first, end), in trace order;
// each caller runs it outside the sections that release the GIL.
nb::list evidence_of(const kit::Messages& messages, std::size_t first, std::size_t end) {
    nb::list evidence;
    for (std::size_t i = first; i < end; ++i) evidence.append(messages.object(i));
    return evidence;
}

// The first window, in message order, whose pair repeats at least three times: its start and
// the number of repetitions.
std::optional<std::pair<std::size_t, std::size_t>> ping_pong_run(const kit::Messages& messages,
                                                                 Normalised& normalised) {
    nb::gil_scoped_release native;
    const std::size_t count = messages.size();
    // Every start is tried, odd ones too, and in order, so the earliest run wins even when a later
    // one repeats more often.
    for (std::size_t window = 0; window + kPingPongMinimum <= count; ++window) {
        const std::string_view a = normalised(window);
        const std::string_view b = normalised(window + 1);
        // repeats starts at 1 for the window's own pair; each further step needs both messages to
        // match exactly. For contents x y x y x y z (count 7), steps at i = 2 and 4 match, i = 6
        // stops on i + 1 < 7, giving (0, 3). a and b may be equal, so six identical messages also
        // form a run.
        std::size_t repeats = 1;
        std::size_t i = window + 2;
        while (i + 1 < count && normalised(i) == a && normalised(i + 1) == b) {
            ++repeats;
            i += 2;
        }
        // The returned count covers the whole run from this window, so it can exceed three.
        if (repeats >= kPingPongRepeats) return std::make_pair(window, repeats);
    }
    return std::nullopt;
}

// Returns None when no run is found, otherwise a failing result; its own Normalised is used, so
// trimming is not shared with all_same.
nb::object check_ping_pong(const kit::Messages& messages) {
    Normalised normalised(messages);
    const auto run = ping_pong_run(messages, normalised);
    if (!run) return nb::none();
    const auto [window, repeats] = *run;
    // One past the run's last message: for (0, 3) it is 6, so messages 0 to 5 are the evidence and
    // message 5 gives the turn.
    const std::size_t end = window + 2 * repeats;
    const std::string details = "Ping-pong deadlock: pair ('" + kit::cut(normalised(window), 40) +
                                "' / '" + kit::cut(normalised(window + 1), 40) + "') repeated " +
                                std::to_string(repeats) + " times.";
    return kit::make_result(kName, false, details, evidence_of(messages, window, end),
                            messages.turn(end - 1));
}

// Where messages[-lookback:] starts, with Python's slice rules for 0 and negative values.
std::size_t recent_start(std::size_t count, std::int64_t lookback) {
    // A positive lookback keeps the last min(lookback, count) messages: count 10 and lookback 4
    // give 6, lookback 20 gives 0.
    if (lookback > 0)
        return count - std::min<std::uint64_t>(static_cast<std::uint64_t>(lookback), count);
    // Zero skips nothing (start 0, the whole list); -3 skips the first three. The minimum int64
    // cannot be negated, so it is taken as skipping everything, which leaves an empty range.
    const std::uint64_t skipped = lookback == std::numeric_limits<std::int64_t>::min()
                                      ? count
                                      : static_cast<std::uint64_t>(-lookback);
    return std::min<std::uint64_t>(skipped, count);
}

// The one trimmed content shared by every recent message, if they share one; every recent
// content is trimmed, so one that is not text raises.
std::optional<std::string_view> all_same(const kit::Messages& messages, std::size_t start) {
    // The loop keeps going after a mismatch, so every recent content is still stripped; an empty
    // range never sets first and gives nullopt.
    nb::gil_scoped_release native;
    std::optional<std::string_view> first;
    bool same = true;
    for (std::size_t i = start; i < messages.size(); ++i) {
        const std::string_view content = kit::strip_text(messages.content(i));
        if (!first) {
            first = content;
        } else if (content != *first) {
            same = false;
        }
    }
    return same ? first : std::nullopt;
}

// The second argument is ignored. The all-same test runs first, and the ping-pong test only when
// it finds nothing.
nb::object check(nb::object trace, nb::object, nb::object params_object) {
    kit::Params params(params_object, kParameters);
    kit::Integer lookback = params.integer("lookback");
    const kit::Messages messages(trace);
    const std::size_t count = messages.size();
    // A lookback of 0 or less never skips; with count 5 and lookback 4 the test goes on and starts
    // at message 1.
    if (static_cast<std::int64_t>(count) < lookback.get()) {
        return kit::make_result(
            kName, true, "Fewer than " + lookback.text() + " messages; deadlock check skipped.");
    }
    const std::size_t start = recent_start(count, lookback.get());
    if (const auto content = all_same(messages, start)) {
        const std::string details = "Deadlock detected: last " + lookback.text() +
                                    " messages all contain '" + kit::cut(*content, 60) + "'.";
        // A shared content means the range held at least one message, so count - 1 is a valid
        // index.
        return kit::make_result(kName, false, details, evidence_of(messages, start, count),
                                messages.turn(count - 1));
    }
    if (count >= kPingPongMinimum) {
        nb::object ping_pong = check_ping_pong(messages);
        if (!ping_pong.is_none()) return ping_pong;
    }
    return kit::make_result(kName, true, "No deadlock detected.");
}

}  // namespace

// Besides the checker class, a _check_ping_pong method runs the pair test on a plain list of
// events, without the lookback test or the six-message guard; self is ignored.
KORVALE_MODULE(deadlock, module) {
    module.doc() = "The no_deadlock property checker.";
    kit::ClassBuilder builder = kit::checker_class(module, "DeadlockChecker", kName, kDoc, &check);
    builder.documented_method(
        "_check_ping_pong", "(self, messages)",
        "The ping-pong test alone, on a list of message events.",
        [](nb::object, nb::object messages) {
            return check_ping_pong(kit::Messages::of_list(messages, "messages"));
        },
        nb::arg("self").none(), nb::arg("messages").none());
    kit::finish_checker(builder);
}
