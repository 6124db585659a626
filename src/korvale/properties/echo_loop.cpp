// echo_loop: one agent sending the same message over and over, with only its numbers or its
// spacing changed.

#include <nanobind/nanobind.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/bind/format.hpp"
#include "kit/bind/module.hpp"
#include "kit/bind/params.hpp"
#include "kit/bind/pyclass.hpp"
#include "kit/bind/registered.hpp"
#include "kit/bind/result.hpp"
#include "kit/bind/text.hpp"
#include "kit/search/fingerprint.hpp"
#include "kit/search/hash_ids.hpp"
#include "kit/search/unicode.hpp"
#include "kit/store/agent_walk.hpp"
#include "kit/store/fast_skip.hpp"
#include "kit/store/first_stop.hpp"
#include "kit/store/views.hpp"

namespace nb = nanobind;

namespace {

constexpr const char* kName = "echo_loop";
constexpr std::size_t kExcerptLength = 60;
constexpr kit::SenderRule kSenderRule = kit::SenderRule::FallbackToAgent;

constexpr kit::Parameter kParameters[] = {
    kit::judged_agent("the agent to monitor."),
    {.key = "max_repeats",
     .kind = kit::Kind::integer,
     .doc = "how many times the same fingerprint is allowed before the\n"
            "check fails.",
     .fallback = kit::whole(3),
     .range = {.minimum = 1, .effect = "the agent's first counted message fails the check"}},
    {.key = "min_length",
     .kind = kit::Kind::integer,
     .doc = "fingerprints shorter than this are ignored, so that short\n"
            "acknowledgements such as \"ok\" or \"done\" never count as a loop.",
     .fallback = kit::whole(20)},
};

const kit::ParameterDoc kDoc = {
    .before =
        R"(Detect agents stuck in a repetitive loop — sending structurally identical messages.

Each message of the agent is reduced to a structural fingerprint: lower-cased, trimmed, every
run of digits replaced by a placeholder and every run of whitespace collapsed to one blank. If
the same fingerprint occurs more than max_repeats times across all of the agent's messages, the
agent is looping.

The check is structural, not semantic: it catches "I will now do step N" repeated forever, but
does not fire on legitimately varied messages that happen to share a word.

)",
    .parameters = kParameters,
    .after = R"(
Example:
    - name: echo_loop
      params:
        agent: executor
        max_repeats: 3
)",
};

// The fingerprint of message i: from its content as it is when that is ASCII, else from its
// lower-cased content (computed once per trace).
void fingerprint_message(const kit::Messages& messages, std::size_t i, kit::Fingerprint& fp) {
    const std::string_view content = messages.content(i);
    fp.make(messages.content_ascii(i) ? content : messages.content_lower(i));
}

nb::str fingerprint(nb::object text) {
    kit::require_text(text, "text");
    kit::Fingerprint fp;
    fp.make(kit::lower_text(kit::utf8(text)));
    return kit::to_str(fp.text());
}

struct Loop {
    std::vector<std::size_t> occurrences;  // positions of its counted messages, in order
    std::string fingerprint;
    std::size_t length;  // in code points
};

// What counting needs of a message: whether the agent sent it and, if so, its fingerprint's
// length and hash.
struct Print {
    enum class Known : std::uint8_t {
        Later,     // not made ahead (a content that is not text, or the fast paths off):
                   // counting tells and reads it itself
        NotAgent,  // sent by another agent
        Made       // the agent's message: length and hash are set
    };
    Known known = Known::Later;
    std::size_t length = 0;
    std::uint64_t hash = 0;
};

Print made(const kit::Fingerprint& fp) {
    return Print{Print::Known::Made, fp.length(), kit::hash_bytes(fp.text())};
}

// The prints of messages [begin, end), made on several threads: reading and fingerprinting the
// contents is most of the work, and needs no order. Reads native data only.
std::vector<Print> prints_of(const kit::Messages& messages, const kit::SentBy& sent,
                             std::size_t begin, std::size_t end) {
    std::vector<Print> prints(end - begin);
    if (!kit::fast_skips()) return prints;
    kit::each_block(begin, end, [&](std::size_t from, std::size_t to) {
        kit::Fingerprint fp;
        std::size_t others = 0;
        for (std::size_t i = from; i < to; ++i) {
            const std::size_t ahead = i + kit::kMessagesAhead;
            if (ahead < to && sent(ahead)) messages.prefetch(ahead);
            if (!sent(i)) {
                prints[i - begin].known = Print::Known::NotAgent;
                ++others;
            } else if (messages.content_kind(i) == kit::Value::Kind::Text) {
                fingerprint_message(messages, i, fp);
                prints[i - begin] = made(fp);
            }
        }
        kit::note_skipped(others);
    });
    return prints;
}

// How often each fingerprint was counted, and where. Fingerprints are told apart by their hash;
// where two hashes match, by their texts, remade from the messages (the text of a fingerprint
// seen before is kept once it is needed).
class Tally {
  public:
    explicit Tally(const kit::Messages& messages) : messages_(messages) {}

    // Counts message `i`, whose print is `print`; how often its fingerprint is counted now.
    std::size_t count(std::size_t i, const Print& print) {
        const std::size_t id =
            ids_.id_of(print.hash, [&](std::size_t seen) { return same(seen, i); });
        if (id == entries_.size()) entries_.push_back(Entry{i, {}, 0});
        counted_.emplace_back(i, id);
        return ++entries_[id].count;
    }

    // The messages counted with the fingerprint of the one counted last.
    std::vector<std::size_t> occurrences_of_last() const {
        std::vector<std::size_t> occurrences;
        for (const auto& [message, id] : counted_) {
            if (id == counted_.back().second) occurrences.push_back(message);
        }
        return occurrences;
    }

  private:
    struct Entry {
        std::size_t first_message;
        std::string_view text;  // kept in arena_ once needed
        std::size_t count;
    };

    // Whether message i has the fingerprint of entry `id`.
    bool same(std::size_t id, std::size_t i) {
        Entry& entry = entries_[id];
        if (entry.text.data() == nullptr) {
            fingerprint_message(messages_, entry.first_message, remade_);
            char* kept = static_cast<char*>(arena_.allocate(remade_.text().size() + 1, 1));
            std::memcpy(kept, remade_.text().data(), remade_.text().size());
            entry.text = std::string_view(kept, remade_.text().size());
        }
        fingerprint_message(messages_, i, remade_);
        return remade_.text() == entry.text;
    }

    const kit::Messages& messages_;
    kit::HashIds ids_;
    std::vector<Entry> entries_;
    std::vector<std::pair<std::size_t, std::size_t>> counted_;  // (message, entry)
    std::pmr::monotonic_buffer_resource arena_;
    kit::Fingerprint remade_;
};

// The first fingerprint of the agent's messages counted more than `max_repeats` times. The
// agent's messages are told first, every sender before any content is read. The prints of a
// stretch of messages are made next, then counted in order; stretches grow, so that a loop near
// the start is found without fingerprinting the whole trace.
std::optional<Loop> find_loop(const kit::Messages& messages, const kit::Value& agent,
                              const kit::BoundInteger& max_repeats,
                              const kit::BoundInteger& min_length) {
    constexpr std::size_t kFirstStretch = 4096;
    constexpr std::size_t kLongestStretch = 65536;
    nb::gil_scoped_release native;
    const kit::SentBy sent(messages, agent, kSenderRule);
    kit::Fingerprint fp;
    Tally tally(messages);
    for (std::size_t begin = 0, stretch = kFirstStretch; begin < messages.size();
         begin += stretch, stretch = std::min(2 * stretch, kLongestStretch)) {
        const std::size_t end = std::min(begin + stretch, messages.size());
        const std::vector<Print> prints = prints_of(messages, sent, begin, end);
        for (std::size_t i = begin; i < end; ++i) {
            Print print = prints[i - begin];
            if (print.known == Print::Known::NotAgent) continue;
            if (print.known == Print::Known::Later) {
                if (!sent(i)) continue;
                fingerprint_message(messages, i, fp);
                print = made(fp);
            }
            if (static_cast<std::int64_t>(print.length) < min_length.get()) continue;
            if (static_cast<std::int64_t>(tally.count(i, print)) > max_repeats.get()) {
                fingerprint_message(messages, i, fp);
                return Loop{tally.occurrences_of_last(), std::string(fp.text()), fp.length()};
            }
        }
    }
    return std::nullopt;
}

nb::object loop_found(const kit::Messages& messages, const Loop& loop, const nb::object& agent,
                      const kit::Integer& max_repeats) {
    nb::list evidence;
    for (std::size_t index : loop.occurrences) evidence.append(messages.object(index));
    nb::object turn = messages.turn(loop.occurrences.front());
    const char* ellipsis = loop.length > kExcerptLength ? "..." : "";
    std::string details =
        "Echo loop detected: '" + kit::utf8(agent) + "' sent structurally identical messages " +
        std::to_string(loop.occurrences.size()) + " times (max allowed: " + max_repeats.text() +
        "). First occurrence at turn " + kit::text_form(turn) + ". Pattern: \"" +
        kit::cut(loop.fingerprint, kExcerptLength) + ellipsis + "\"";
    return kit::make_result(kName, false, details, evidence, turn);
}

nb::object check(nb::object trace, nb::object, nb::object params_object) {
    kit::Params params(params_object, kParameters);
    nb::object agent = params.text("agent");
    kit::Integer max_repeats = params.integer("max_repeats");
    kit::Integer min_length = params.integer("min_length");
    if (kit::is_blank(agent)) {
        return kit::make_result(kName, true, "No agent specified; check skipped.");
    }
    const kit::Messages messages(trace);
    const std::optional<Loop> loop =
        find_loop(messages, kit::Value::of(agent, false), kit::BoundInteger(max_repeats),
                  kit::BoundInteger(min_length));
    if (loop) return loop_found(messages, *loop, agent, max_repeats);
    return kit::make_result(
        kName, true,
        kit::single_quoted(kit::utf8(agent)) + " showed no structural message repetition.");
}

}  // namespace

KORVALE_MODULE(echo_loop, module) {
    module.doc() = "The echo_loop property checker.";
    kit::import_module(module, "re");
    kit::define_documented(module, "_fingerprint", "(text)",
                           "The structural fingerprint of a message text.", &fingerprint,
                           nb::arg("text").none());
    kit::ClassBuilder builder = kit::checker_class(module, "EchoLoopChecker", kName, kDoc, &check);
    kit::finish_checker(builder);
}
