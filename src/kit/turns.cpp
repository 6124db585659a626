#include "kit/turns.hpp"

#include "kit/params.hpp"

namespace kit {

std::int64_t turn_number(const EventList& events, std::size_t i) {
    if (const std::optional<std::int64_t>& number = events[i].turn_number()) return *number;
    py::gil_scoped_acquire gil;
    return as_integer(events.turn(i), "event turn").get();
}

}  // namespace kit
