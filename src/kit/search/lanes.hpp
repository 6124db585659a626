// Helpers for sixteen-byte vectors in GCC's vector extension, shared by the substring engine and
// the fingerprint. No Python here.
#pragma once

#include <cstdint>
#include <cstring>

namespace kit {

// Whether any lane of a sixteen-byte vector is set. Always inlined: a function built for a
// wider instruction set (the engine's lookup) takes it in as its own.
template <class Vector>
[[gnu::always_inline]] inline bool any_lane(Vector lanes) {
    static_assert(sizeof(Vector) == 2 * sizeof(std::uint64_t));
    std::uint64_t halves[2];
    std::memcpy(halves, &lanes, sizeof halves);
    return (halves[0] | halves[1]) != 0;
}

}  // namespace kit
