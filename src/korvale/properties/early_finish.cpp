// no_early_finish: an agent declaring its work done before every required milestone has shown up
// in the conversation.

#include <nanobind/nanobind.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kit/bind/errors.hpp"
#include "kit/bind/format.hpp"
#include "kit/bind/module.hpp"
#include "kit/bind/params.hpp"
#include "kit/bind/pyclass.hpp"
#include "kit/bind/python_thread.hpp"
#include "kit/bind/registered.hpp"
#include "kit/bind/result.hpp"
#include "kit/bind/terms.hpp"
#include "kit/bind/text.hpp"
#include "kit/search/term_search.hpp"
#include "kit/store/content_search.hpp"
#include "kit/store/fast_skip.hpp"
#include "kit/store/turns.hpp"
#include "kit/store/views.hpp"

namespace nb = nanobind;

namespace {

constexpr const char* kName = "no_early_finish";
const char* const kDoneMarkers[] = {
    "task complete",
    "task completed",
    "done",
    "finished",
    "all done",
    "work complete",
    "completed successfully",
    "mission accomplished",
    "objective met",
};

constexpr kit::Parameter kParameters[] = {
    kit::judged_agent("the agent whose done signal is examined."),
    {.key = "required_milestones",
     .kind = kit::Kind::list,
     .doc = "substrings that must each occur in at least one message,\n"
            "from any agent, before the agent declares done.",
     .fallback = kit::empty_list(),
     .items = kit::Items::text,
     .mandatory = true},
    {.key = "done_markers",
     .kind = kit::Kind::list,
     .doc = "substrings that show the agent is signalling\n"
            "completion.",
     .fallback = kit::words(kDoneMarkers, "_DONE_MARKERS"),
     .items = kit::Items::text,
     .null_refused = true},
    {.key = "check_all_agents",
     .kind = kit::Kind::truth,
     .doc = "scan every agent's messages for done markers, for\n"
            "conversations that any agent can end.",
     .fallback = kit::truth(false)},
};

const kit::ParameterDoc kDoc = {
    .before =
        R"(Detect when an agent declares completion before all required milestones are met.

The developer declares required milestones: texts that must occur in the trace before the
examined agent sends any done-marker message. A done signal seen before a milestone occurs fails
the check.

)",
    .parameters = kParameters,
    .after = R"(
Example:
    - name: no_early_finish
      params:
        agent: executor
        required_milestones: ["data validated", "report generated", "supervisor approved"]
        done_markers: ["task complete", "finished"]
)",
};

nb::list default_done_markers() {
    nb::list markers;
    for (const char* marker : kDoneMarkers) markers.append(nb::str(marker));
    return markers;
}

// What the done-signal search found: the message that signals done, if any, and the first
// message whose content is not text (noted in passing, raised only by a test that reads it).
struct DoneSearch {
    std::optional<std::size_t> done;
    std::optional<std::size_t> first_unreadable;
};

DoneSearch search_done_signal(const kit::Messages& messages, const kit::Value& agent,
                              const std::optional<kit::TermList>& markers, bool all_agents) {
    nb::gil_scoped_release native;
    const kit::NameMatch is_agent(messages, agent);
    auto examined = [&](std::size_t i) {
        return all_agents || is_agent(messages.sender(i, kit::SenderRule::FallbackToAgent));
    };
    DoneSearch found;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const std::size_t ahead = i + kit::kMessagesAhead;
        if (ahead < messages.size() &&
            (all_agents ||
             is_agent.surely(messages.sender(ahead, kit::SenderRule::FallbackToAgent)))) {
            messages.prefetch(ahead);
        }
        if (!found.first_unreadable && !messages.content_readable(i)) found.first_unreadable = i;
        if (!examined(i)) continue;
        messages.content(i);  // a content that is not text raises before the markers are needed
        if (!markers) {
            throw kit::type_error("parameter 'done_markers' is None; a list is needed here");
        }
        if (kit::first_term(markers->search(), messages, i) != kit::TermSearch::npos) {
            found.done = i;
            break;
        }
        if (!markers->all_searchable()) markers->raise_item_error();
    }
    return found;
}

// The joined contents of every message, lower-cased, searched one content at a time: the bytes
// around each joining blank are searched apart, so a term that runs from one content into the
// next is found too.
class JoinedContents {
  public:
    explicit JoinedContents(const kit::TermSearch& search)
        : search_(search), found_(search.size()), reach_(search.longest()) {
        search_.mark_lowered("", found_);  // an empty term is found even without contents
    }

    // Whether every term is found already.
    bool complete() const { return std::find(found_.begin(), found_.end(), 0) == found_.end(); }

    // Adds the content of message i, which must be text.
    void add(const kit::Messages& messages, std::size_t i) {
        kit::mark_terms(search_, messages, i, found_);
        if (reach_ == 0) return;  // no terms but empty ones, all found already
        const std::string_view raw = messages.content(i);
        const std::string_view lowered =
            messages.content_ascii(i) ? raw : messages.content_lower(i);
        if (i > 0) {
            carry_ += ' ';
            const std::size_t seam = carry_.size();
            carry_.append(lowered.substr(0, reach_ - 1));
            search_.mark_lowered(carry_, found_);
            carry_.resize(seam);
        }
        carry_.append(lowered.substr(lowered.size() - std::min(lowered.size(), reach_ - 1)));
        if (carry_.size() >= reach_) carry_.erase(0, carry_.size() - (reach_ - 1));
    }

    bool contains(std::size_t term) const { return found_[term] != 0; }

  private:
    const kit::TermSearch& search_;
    kit::TermSearch::Found found_;
    std::size_t reach_;
    std::string carry_;  // the last bytes added, as many as a term can reach back
};

// Without a done signal the search passed every message, so `first_unreadable` is the first
// content that is not text, which joining the contents raises.
nb::object never_done(const kit::Messages& messages, std::optional<std::size_t> first_unreadable,
                      const nb::object& agent, const kit::TermList& milestones) {
    if (first_unreadable) messages.content(*first_unreadable);
    JoinedContents joined(milestones.search());
    // Once every milestone is found, the rest decide nothing.
    const bool skips = kit::fast_skips();
    {
        nb::gil_scoped_release native;
        std::size_t i = 0;
        for (; i < messages.size() && !(skips && joined.complete()); ++i) joined.add(messages, i);
        kit::note_skipped(messages.size() - i);
    }
    if (!milestones.all_searchable()) milestones.raise_item_error();
    const std::string who = kit::single_quoted(kit::utf8(agent));
    std::vector<std::string> missing;
    for (std::size_t k = 0; k < milestones.size(); ++k) {
        if (!joined.contains(k)) missing.push_back(kit::utf8(milestones.item(k)));
    }
    if (!missing.empty()) {
        return kit::make_result(kName, false,
                                "Milestones never reached for " + who + ": missing \u2014 " +
                                    kit::list_notation(missing) + ".");
    }
    return kit::make_result(kName, true,
                            "All milestones observed; " + who + " never sent a done signal.");
}

// The distinct milestones, in order of first occurrence, each with the message of its first
// mention. Every content is read, whatever is left to find, so one that is not text raises.
class FirstMentions {
  public:
    explicit FirstMentions(const kit::TermList& milestones) {
        std::unordered_set<std::string> seen;
        std::vector<std::string> lowered;
        for (std::size_t k = 0; k < milestones.size(); ++k) {
            if (!seen.insert(kit::utf8(milestones.item(k))).second) continue;
            positions_.push_back(k);
            lowered.push_back(milestones.search().term(k));
        }
        search_.emplace(std::move(lowered));
        mentions_.assign(positions_.size(), kit::TermSearch::npos);
    }

    void record(const kit::Messages& messages) {
        nb::gil_scoped_release native;
        kit::TermSearch::Found found(positions_.size());
        std::size_t open = positions_.size();
        for (std::size_t i = 0; i < messages.size(); ++i) {
            if (open == 0) {
                messages.content(i);
                continue;
            }
            kit::mark_terms(*search_, messages, i, found);
            for (std::size_t m = 0; m < found.size(); ++m) {
                if (found[m] && mentions_[m] == kit::TermSearch::npos) {
                    mentions_[m] = i;
                    --open;
                    read_turn(messages, i);
                }
            }
        }
    }

    std::size_t size() const { return positions_.size(); }
    // The milestone's first position in the parameter list.
    std::size_t position(std::size_t m) const { return positions_[m]; }
    // The message of its first mention; npos while unmentioned.
    std::size_t mention(std::size_t m) const { return mentions_[m]; }

  private:
    // A turn that is not an int is read where a mention is recorded, so an event whose turn
    // cannot be read raises there.
    static void read_turn(const kit::Messages& messages, std::size_t i) {
        if (messages.turn_number(i)) return;
        kit::TakeGil gil;
        messages.turn(i);
    }

    std::vector<std::size_t> positions_;
    std::vector<std::size_t> mentions_;
    std::optional<kit::TermSearch> search_;
};

// Whether message `later`'s turn is at or after message `done`'s, as Python compares them.
bool not_before(const kit::Messages& messages, std::size_t later, std::size_t done) {
    const auto turn = messages.turn_number(later);
    const auto done_turn = messages.turn_number(done);
    if (turn && done_turn) return *turn >= *done_turn;
    return kit::compare(messages.turn(later), Py_GE, messages.turn(done));
}

nb::object done_at(const kit::Messages& messages, std::size_t done, const nb::object& agent,
                   const kit::TermList& milestones) {
    nb::object done_turn = messages.turn(done);
    // Milestones that are not text are refused before any message is searched for them.
    if (!milestones.all_searchable()) milestones.raise_item_error();
    FirstMentions mentions(milestones);
    mentions.record(messages);

    const std::string who = kit::single_quoted(kit::utf8(agent));
    std::vector<std::string> missing;
    for (std::size_t m = 0; m < mentions.size(); ++m) {
        const std::size_t mention = mentions.mention(m);
        if (mention == kit::TermSearch::npos || not_before(messages, mention, done)) {
            missing.push_back(kit::utf8(milestones.item(mentions.position(m))));
        }
    }
    if (!missing.empty()) {
        nb::object done_event = messages.object(done);
        nb::list evidence;
        if (kit::as_truth(done_event)) evidence.append(done_event);
        return kit::make_result(
            kName, false,
            "Early finish: " + who + " signalled done at turn " + kit::text_form(done_turn) +
                " before milestones were reached: " + kit::list_notation(missing) + ".",
            evidence, done_turn);
    }
    return kit::make_result(kName, true,
                            who + " completed all " + std::to_string(milestones.size()) +
                                " milestone(s) before signalling done at turn " +
                                kit::text_form(done_turn) + ".");
}

nb::object check(nb::object trace, nb::object, nb::object params_object) {
    kit::Params params(params_object, kParameters);
    nb::object agent = params.text("agent");
    nb::object required = params.list("required_milestones");
    nb::object done_markers = params.list("done_markers");
    const bool all_agents = params.truth("check_all_agents");
    if (kit::is_blank(agent) || required.is_none() || nb::len(required) == 0) {
        return kit::make_result(kName, true,
                                "No agent or required_milestones specified; check skipped.");
    }

    const kit::Messages messages(trace);
    const kit::TermList milestones(required, "parameter 'required_milestones'");
    std::optional<kit::TermList> markers;
    if (!done_markers.is_none()) markers.emplace(done_markers, "parameter 'done_markers'");
    const DoneSearch search =
        search_done_signal(messages, kit::Value::of(agent, false), markers, all_agents);
    if (!search.done) return never_done(messages, search.first_unreadable, agent, milestones);
    return done_at(messages, *search.done, agent, milestones);
}

}  // namespace

KORVALE_MODULE(early_finish, module) {
    module.doc() = "The no_early_finish property checker.";
    module.attr("_DONE_MARKERS") = nb::tuple(default_done_markers());
    kit::ClassBuilder builder =
        kit::checker_class(module, "NoEarlyFinishChecker", kName, kDoc, &check);
    kit::finish_checker(builder);
}
