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
        if (reading == Reading::Contents && ahead < messages.size() &&
            is_agent.surely(party(ahead))) {
            messages.prefetch(ahead);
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

}  // namespace kit
