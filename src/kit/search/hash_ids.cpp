/*
 * Hashes byte strings for HashIds in four lanes, folding the lanes together at the end.
 */
#include "kit/search/hash_ids.hpp"

#include <cstring>

namespace kit {

std::uint64_t hash_bytes(std::string_view bytes) {
    constexpr std::uint64_t kMultiplier = 0xFF51AFD7ED558CCDULL;
    // The length goes into the first lane, so texts that differ only by trailing zero bytes still
    // hash apart, since the tail is zero-padded.
    std::uint64_t lanes[4] = {0x9E3779B97F4A7C15ULL ^ bytes.size(), 0xC2B2AE3D27D4EB4FULL,
                              0x165667B19E3779F9ULL, 0x27D4EB2F165667C5ULL};
    std::size_t at = 0;
    for (; at + 32 <= bytes.size(); at += 32) {
        for (std::size_t k = 0; k < 4; ++k) {
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + at + 8 * k, sizeof word);
            lanes[k] = (lanes[k] ^ word) * kMultiplier;
        }
    }
    // At most three 8-byte words remain after the 32-byte blocks, and they go to lanes 0, 1 and 2
    // in turn. For 53 bytes: one block, two words, then 5 tail bytes.
    for (std::size_t k = 0; at + 8 <= bytes.size(); at += 8, ++k) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + at, sizeof word);
        lanes[k] = (lanes[k] ^ word) * kMultiplier;
    }
    std::uint64_t tail = 0;
    // The last 0 to 7 bytes fill the first bytes of a zeroed word.
    if (at < bytes.size()) std::memcpy(&tail, bytes.data() + at, bytes.size() - at);
    std::uint64_t hash = (lanes[0] ^ tail) * kMultiplier;
    for (std::size_t k = 1; k < 4; ++k) {
        hash ^= hash >> 32;
        hash = (hash ^ lanes[k] ^ (lanes[k] >> 29)) * kMultiplier;
    }
    return hash ^ (hash >> 32);
}

}  // namespace kit
