#include "kit/agent_walk.hpp"

namespace kit {

namespace {

// The content of an upcoming message of the agent (when its name compares natively) is asked
// for some messages ahead; the names are read from the rows, which need no asking.
constexpr std::size_t kContentsAhead = 8;

template <typename Party>
void read_ahead(const Messages& messages, const Value& agent, Party party, std::size_t i,
                Reading reading) {
    if (reading != Reading::Contents || i + kContentsAhead >= messages.size()) return;
    const Value& who = party(i + kContentsAhead);
    if (!who.is_plain_text() || !agent.is_plain_text() || who.text() != agent.text()) return;
    messages.prefetch(i + kContentsAhead);
}

template <typename Party>
std::size_t next_of(const Messages& messages, const Value& agent, Party party, std::size_t from,
                    Reading reading) {
    for (std::size_t i = from; i < messages.size(); ++i) {
        read_ahead(messages, agent, party, i, reading);
        if (same(party(i), agent)) return i;
    }
    return messages.size();
}

}  // namespace

std::size_t next_from(const Messages& messages, const Value& agent, SenderRule rule,
                      std::size_t from, Reading reading) {
    return next_of(
        messages, agent, [&](std::size_t i) -> const Value& { return messages.sender(i, rule); },
        from, reading);
}

std::size_t next_to(const Messages& messages, const Value& agent, std::size_t from,
                    Reading reading) {
    return next_of(
        messages, agent, [&](std::size_t i) -> const Value& { return messages.receiver(i); }, from,
        reading);
}

}  // namespace kit
