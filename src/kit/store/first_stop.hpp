// The first message at which a walk has to stop, looked for on several threads at once.
//
// Most walks skip nearly every message: a search that finds nothing, a flag that is not set.
// Reading the messages is then what costs, and one thread reads memory at a fraction of what the
// machine can: so a long range is cut into blocks that the caller's thread and a helper take in
// order, each stopping at its block's first stop; the first index and the first block are the
// caller's alone, so that stops close together cost no thread. The caller then judges the message
// found as a walk on one thread would, and looks on from the next one.
#pragma once

#include <cstddef>
#include <functional>

#include "kit/bind/walk_block.hpp"
#include "kit/export.hpp"

namespace kit KIT_EXPORT {

// The first index in [from, to) of `block(begin, end)`'s answers, where `block` answers the first
// index in [begin, end) at which the walk stops, or `end`. Returns `to` when there is none.
// `block` runs on helper threads too, at the same time as on the caller's: it must be safe to
// call so, and follows the rule of kit/bind/python_thread.hpp: it touches no Python object (a
// debug build aborts where it takes the GIL), except where the caller holds the GIL throughout
// and what is read is never changed by reading it. An exception thrown by `block` is raised here.
std::size_t first_stop_in_blocks(std::size_t from, std::size_t to,
                                 const std::function<std::size_t(std::size_t, std::size_t)>& block);

// The same for a test of one index: the first i in [from, to) for which stops(i) is true.
// `from` itself is tested here, inline: after a message judged, where many need judging, the
// next one most often does too.
template <class Stops>
std::size_t first_stop(std::size_t from, std::size_t to, const Stops& stops) {
    if (from >= to) return from;
    {
        // Tested where the blocks would test it, so under their rule.
        const WalkBlock in_block;
        if (stops(from)) return from;
    }
    return first_stop_in_blocks(from + 1, to, [&stops](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            if (stops(i)) return i;
        }
        return end;
    });
}

// Runs `block(begin, end)` over [from, to) cut into blocks, on the caller's thread and helpers,
// as first_stop_in_blocks does, for work whose every block is wanted.
template <class Block>
void each_block(std::size_t from, std::size_t to, const Block& block) {
    first_stop_in_blocks(from, to, [&block](std::size_t begin, std::size_t end) {
        block(begin, end);
        return end;
    });
}

}  // namespace kit KIT_EXPORT
