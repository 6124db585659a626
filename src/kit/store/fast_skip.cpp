/*
 * Reads the fast-skip switch from the environment once per process, and keeps a process-wide count
 * of skipped messages that is added to and read with relaxed atomics.
 */
#include "kit/store/fast_skip.hpp"

#include <atomic>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kit/bind/errors.hpp"

namespace kit {

namespace {

std::atomic<std::size_t> skipped{0};

}  // namespace

bool fast_skips() {
    // If this throws, the static stays uninitialised, so the next call reads the variable again
    // and throws again.
    static const bool on = [] {
        const char* set = std::getenv("KORVALE_NO_FAST_SKIP");
        const std::string_view given = set == nullptr ? "" : set;
        if (given.empty() || given == "0") return true;
        if (given == "1") return false;
        throw value_error("KORVALE_NO_FAST_SKIP must be 1 (every message goes to the exact judge) "
                          "or 0, got '" + std::string(given) + "'");
    }();
    return on;
}

void note_skipped(std::size_t count) {
    if (count != 0) skipped.fetch_add(count, std::memory_order_relaxed);
}

std::size_t skipped_messages() {
    return skipped.load(std::memory_order_relaxed);
}

}  // namespace kit
