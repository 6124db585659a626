/*
 * Finds the next message, from a given index on, whose sender or receiver matches an agent's name,
 * asking for some messages' content ahead of time. next_of scans for either party, which next_from
 * and next_to choose with a lambda. SentBy settles each sender once when built, keeping the
 * match's held value when names are plain and one flag per message otherwise; its next repeats the
 * scan over those answers. Each scan returns messages.size() when nothing from `from` on matches.
 */
#include "kit/store/agent_walk.hpp"

namespace kit {

namespace {

// The content of an upcoming message of the agent (when its name compares natively) is asked
// for some messages ahead; the names are read from the rows, which need no asking.
template <typename Party>
std::size_t next_of(const Messages& messages, const NameMatch& is_agent, Party party,
                    std::size_t from, Reading reading) {
    for (std::size_t i = from; i < messages.size(); ++i) {
        const std::size_t ahead = i + kMessagesAhead;
        if (reading != Reading::Names && ahead < messages.size() &&
            is_agent.surely(party(ahead))) {
            messages.prefetch(ahead);
        }
        // With EveryContent, the party and content of each scanned message are read, not only
        // those of the one returned.
        if (reading == Reading::EveryContent) {
            messages.read(party(i));
            messages.read_content(i);
        }
        if (is_agent(party(i))) return i;
    }
    return messages.size();
}

}  // namespace

std::size_t next_from(const Messages& messages, const NameMatch& is_agent, SenderRule rule,
                      std::size_t from, Reading reading) {
    return next_of(
        messages, is_agent, [&](std::size_t i) -> const Value& { return messages.sender(i, rule); },
        from, reading);
}

std::size_t next_to(const Messages& messages, const NameMatch& is_agent, std::size_t from,
                    Reading reading) {
    return next_of(
        messages, is_agent, [&](std::size_t i) -> const Value& { return messages.receiver(i); },
        from, reading);
}

SentBy::SentBy(const Messages& messages, const Value& agent, SenderRule rule)
    : messages_(messages), rule_(rule) {
    const NameMatch is_agent(messages, agent);
    // On this path answers_ is left empty and the held value stands in for every sender.
    if (messages.plain_names() && is_agent.tells_plain_names()) {
        held_ = is_agent.held();
        return;
    }
    answers_.resize(messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
        answers_[i] = is_agent(messages.sender(i, rule)) ? 1 : 0;
    }
}

std::size_t SentBy::next(std::size_t from, Reading reading) const {
    for (std::size_t i = from; i < messages_.size(); ++i) {
        const std::size_t ahead = i + kMessagesAhead;
        // Unlike next_of, the prefetch here follows the settled answer for the message ahead.
        if (reading != Reading::Names && ahead < messages_.size() && (*this)(ahead)) {
            messages_.prefetch(ahead);
        }
        if ((*this)(i)) return i;
    }
    return messages_.size();
}

}  // namespace kit
