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
#include "kit/store/fast_skip.hpp"

namespace kit KIT_EXPORT {

// The first index in [from, to) of `block(begin, end)`'s answers, where `block` answers the first
// index in [begin, end) at which the walk stops, or `end`. Returns `to` when there is none.
// `block` runs on helper threads too, at the same time as on the caller's: it must be safe to
// call so, and follows the rule of kit/bind/python_thread.hpp: it touches no Python object (a
// debug build aborts where it takes the GIL), except where the caller holds the GIL throughout
// and what is read is never changed by reading it. An exception thrown by `block` is raised here.
std::size_t first_stop_in_blocks(std::size_t from, std::size_t to,
                                 const std::function<std::size_t(std::size_t, std::size_t)>& block);

// Whether the walks below may pass over messages (fast_skip.hpp); with the fast paths off each
// returns `from` itself, every message being a stop. Reads the thread settings too, so that a
// bad one is refused by every walk either way.
bool walks_skip();

// The same for a test of one index: the first i in [from, to) for which stops(i) is true.
// `from` itself is tested here, inline: after a message judged, where many need judging, the
// next one most often does too.
template <class Stops>
std::size_t first_stop(std::size_t from, std::size_t to, const Stops& stops) {
    if (from >= to || !walks_skip()) return from;
    {
        // Tested where the blocks would test it, so under their rule.
        const WalkBlock in_block;
        if (stops(from)) return from;
    }
    const std::size_t found =
        first_stop_in_blocks(from + 1, to, [&stops](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                if (stops(i)) return i;
            }
            return end;
        });
    note_skipped(found - from);
    return found;
}

// The same for a walk that stops where either of two tests is true: `stops(i)`, which reads no
// Python object and runs on helper threads too, and `caller_stops(i)`, which may read Python
// objects (the caller holding the GIL) and so runs on the caller's thread alone. While helpers
// look through the blocks with `stops`, the caller walks the same messages in order with
// `caller_stops`, up to the first stop the helpers have found, and then takes blocks with them:
// the two passes overlap rather than follow each other, and the helpers are as many as the
// threads first_stop reads with (the caller's pass reads other memory). In the first block, where
// stops may stand close together, both tests are asked of each index in turn, so that neither
// reads far past the other's stop.
std::size_t first_stop_in_blocks_beside(
    std::size_t from, std::size_t to,
    const std::function<std::size_t(std::size_t, std::size_t)>& block,
    const std::function<std::size_t(std::size_t, std::size_t)>& caller_block,
    const std::function<std::size_t(std::size_t, std::size_t)>& both_block);

template <class Stops, class CallerStops>
std::size_t first_stop_beside(std::size_t from, std::size_t to, const Stops& stops,
                              const CallerStops& caller_stops) {
    const auto both = [&](std::size_t i) { return caller_stops(i) || stops(i); };
    if (from >= to || !walks_skip() || both(from)) return from;
    const auto first_in = [](const auto& test) {
        return [&test](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                if (test(i)) return i;
            }
            return end;
        };
    };
    const std::size_t found = first_stop_in_blocks_beside(
        from + 1, to, first_in(stops), first_in(caller_stops), first_in(both));
    note_skipped(found - from);
    return found;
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
