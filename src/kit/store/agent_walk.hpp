// Walking the messages one agent sent or received, for checks that judge a single agent. Events
// and texts lie apart in memory, so the walks ask for what they will read a few messages ahead.
// Safe with the GIL released.
#pragma once

#include <cstddef>

#include "kit/export.hpp"
#include "kit/store/event.hpp"
#include "kit/store/views.hpp"

namespace kit KIT_EXPORT {

// What a walk reads of the agent's messages besides the name: the contents are then asked for
// ahead too.
enum class Reading { Names, Contents };

// The position of the first message at or after `from` whose sender (by `rule`) is the agent, as
// `sender == agent` compares them (`is_agent`, made with the GIL held); messages.size() when there
// is none. A sender that fails to read or compare raises when the walk reaches its message.
std::size_t next_from(const Messages& messages, const NameMatch& is_agent, SenderRule rule,
                      std::size_t from, Reading reading);

// The same for the receiver: `receiver == agent`.
std::size_t next_to(const Messages& messages, const NameMatch& is_agent, std::size_t from,
                    Reading reading);

}  // namespace kit KIT_EXPORT
