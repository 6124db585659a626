// Walking the messages one agent sent or received, for checks that judge a single agent. Events
// and texts lie apart in memory, so the walks ask for what they will read a few messages ahead.
// Safe with the GIL released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kit/export.hpp"
#include "kit/store/event.hpp"
#include "kit/store/views.hpp"

namespace kit KIT_EXPORT {

// What a walk reads besides the name: of the agent's messages, their contents, which are then
// asked for ahead too; or also the content of every message it passes, as a loop that takes each
// message's name and content before it compares the name (what reading them raised raises at
// that message).
enum class Reading { Names, Contents, EveryContent };

// The position of the first message at or after `from` whose sender (by `rule`) is the agent, as
// `sender == agent` compares them (`is_agent`, made with the GIL held); messages.size() when there
// is none. A sender that fails to read or compare raises when the walk reaches its message.
std::size_t next_from(const Messages& messages, const NameMatch& is_agent, SenderRule rule,
                      std::size_t from, Reading reading);

// The same for the receiver: `receiver == agent`.
std::size_t next_to(const Messages& messages, const NameMatch& is_agent, std::size_t from,
                    Reading reading);

// Whether each message was sent by the agent (by `rule`, as `sender == agent` compares them), for
// a check that picks out the agent's messages in one pass over every message before it reads any
// of them. Where telling needs Python (a name that is not exactly a str, a sender that failed to
// read), every sender is compared here, in message order, so that the first comparison that
// raises raises here, as that pass would; the answers are kept. Afterwards every message is told
// without Python, on any thread. Made with the GIL held or released.
class SentBy {
  public:
    SentBy(const Messages& messages, const Value& agent, SenderRule rule);

    bool operator()(std::size_t i) const {
        if (!answers_.empty()) return answers_[i] != 0;
        return &messages_.sender(i, rule_) == held_;
    }
    // The first message at or after `from` that the agent sent; messages.size() when none.
    std::size_t next(std::size_t from, Reading reading) const;

  private:
    const Messages& messages_;
    SenderRule rule_;
    const Value* held_ = nullptr;       // the trace's copy of the name, where no answer is kept
    std::vector<std::uint8_t> answers_;  // one per message, where telling needed Python
};

}  // namespace kit KIT_EXPORT
