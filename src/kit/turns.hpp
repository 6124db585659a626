// The turn of an event for arithmetic and comparison, as a check reads it from kit::Messages or
// kit::Events: natively when it is an int within 64 bits, else as the integer kind reads it (any
// real number truncated toward zero, values beyond 64 bits clamped, anything else a TypeError
// naming the event turn). Safe to call with the GIL released; it takes the GIL when it needs it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kit/views.hpp"

namespace kit {

std::int64_t turn_number(const EventList& events, std::size_t i);

}  // namespace kit
