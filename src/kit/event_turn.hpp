// The turn of an event as a number, for checks that compare turns or count windows of them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kit/views.hpp"

namespace kit {

// An int turn, read natively; any other real number truncated toward zero (through Python, GIL
// taken); TypeError naming the event turn for anything else, None included. Values beyond 64
// bits are clamped, which no turn can reach.
std::int64_t turn_number(const EventList& events, std::size_t i);

}  // namespace kit
