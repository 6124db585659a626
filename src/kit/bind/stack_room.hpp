// How much of the calling thread's C stack is left, for recursion over data whose depth the user
// controls. A fixed depth cap is wrong both ways: too small for a large stack, too large for a
// small thread stack or for a build whose frames are bigger (sanitizers, no optimisation).
#pragma once

#include <cstddef>

#include "kit/export.hpp"

namespace kit KIT_EXPORT {

// Bytes between the caller's frame and the end of its thread's stack; a very large number when
// the stack's bounds cannot be read.
std::size_t stack_bytes_left();

// Whether a recursion should stop before going one level deeper: less than `reserve` bytes left.
inline bool stack_nearly_full(std::size_t reserve = 256 * 1024) {
    return stack_bytes_left() < reserve;
}

}  // namespace kit KIT_EXPORT
