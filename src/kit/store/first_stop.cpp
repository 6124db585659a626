#include "kit/store/first_stop.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kit/bind/errors.hpp"

namespace kit {

namespace {

// The whole number from 1 to `most` that the environment variable `name` holds; nothing when it
// is unset or empty; ValueError naming the variable and its value for anything else.
std::optional<std::size_t> setting(const char* name, std::size_t most) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return std::nullopt;
    const std::string_view given(text);
    std::size_t value = 0;
    bool whole = given.size() <= 10;
    for (const char c : given) {
        if (c < '0' || c > '9') whole = false;
        if (whole) value = 10 * value + static_cast<std::size_t>(c - '0');
    }
    if (!whole || value < 1 || value > most) {
        throw value_error(std::string(name) + " must be a whole number from 1 to " +
                          std::to_string(most) + ", got '" + std::string(given) + "'");
    }
    return value;
}

// Threads reading at once, the caller's included. Two take most of what memory gives; more
// mostly take cores from whatever else runs. KORVALE_SCAN_THREADS sets another count (1: the
// caller's thread alone).
std::size_t thread_count() {
    static const std::size_t count = [] {
        if (const std::optional<std::size_t> set = setting("KORVALE_SCAN_THREADS", 256)) {
            return *set;
        }
        return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 2);
    }();
    return count;
}

// Messages per block: enough that taking a block costs nothing beside reading it, few enough
// that a stop near the start leaves little read in vain. KORVALE_SCAN_BLOCK sets another size,
// so that tests can walk short traces on several threads.
std::size_t block_size() {
    static const std::size_t size =
        setting("KORVALE_SCAN_BLOCK", std::size_t{1} << 30).value_or(2048);
    return size;
}

// The blocks of one search and what was found in them, shared by its threads.
class Search {
  public:
    Search(std::size_t from, std::size_t to, std::size_t block,
           const std::function<std::size_t(std::size_t, std::size_t)>& scan)
        : from_(from), to_(to), block_(block), scan_(scan), first_(to) {}

    // Takes blocks in order until none is left below the first stop found.
    void take_blocks() noexcept {
        try {
            while (true) {
                const std::size_t offset = next_.fetch_add(1, std::memory_order_relaxed) * block_;
                if (offset >= to_ - from_) return;
                const std::size_t begin = from_ + offset;
                if (begin >= first_.load(std::memory_order_acquire)) return;
                const std::size_t end = begin + std::min(block_, to_ - begin);
                const std::size_t found = scan(begin, end);
                if (found < end) {
                    lower_first(found);
                    return;
                }
            }
        } catch (...) {
            fail();
        }
    }

    // The caller's pass beside the helpers: `walk` over the blocks in order, until it stops or
    // reaches the first stop found so far.
    void walk_beside(const std::function<std::size_t(std::size_t, std::size_t)>& walk) noexcept {
        try {
            for (std::size_t begin = from_; begin < to_;) {
                const std::size_t first = first_.load(std::memory_order_acquire);
                if (begin >= first) return;
                const std::size_t end = begin + std::min(block_, first - begin);
                const std::size_t found = walk(begin, end);
                if (found < end) {
                    lower_first(found);
                    return;
                }
                begin = end;
            }
        } catch (...) {
            fail();
        }
    }

    std::size_t first() const {
        if (failure_) std::rethrow_exception(failure_);
        return first_.load(std::memory_order_acquire);
    }

  private:
    std::size_t scan(std::size_t begin, std::size_t end) const {
        const WalkBlock in_block;
        return scan_(begin, end);
    }

    void fail() {
        const std::lock_guard<std::mutex> lock(failure_lock_);
        if (!failure_) failure_ = std::current_exception();
        lower_first(from_);  // the others stop at their next block
    }

    void lower_first(std::size_t found) {
        std::size_t seen = first_.load(std::memory_order_relaxed);
        while (found < seen &&
               !first_.compare_exchange_weak(seen, found, std::memory_order_acq_rel)) {
        }
    }

    const std::size_t from_;
    const std::size_t to_;
    const std::size_t block_;
    const std::function<std::size_t(std::size_t, std::size_t)>& scan_;
    std::atomic<std::size_t> next_{0};
    std::atomic<std::size_t> first_;
    std::mutex failure_lock_;
    std::exception_ptr failure_;
};

// The first block on the caller's thread alone, by `head_block`: where stops stand close
// together, as where every message needs Python, no search waits for a thread to start. Then the
// rest in blocks, by `block` on helpers and the caller's thread, the caller first walking beside
// them with `caller_block` when there is one.
std::size_t search(std::size_t from, std::size_t to,
                   const std::function<std::size_t(std::size_t, std::size_t)>& block,
                   const std::function<std::size_t(std::size_t, std::size_t)>* caller_block,
                   const std::function<std::size_t(std::size_t, std::size_t)>& head_block) {
    if (from >= to) return to;
    // Both settings are read before any walk, so that a bad one is refused by every walk.
    const std::size_t size = block_size();
    const std::size_t most_threads = thread_count();
    // A head that asks the caller's test too may read Python objects; one that asks `block`
    // alone is under the blocks' rule.
    const auto head = [&](std::size_t begin, std::size_t end) {
        if (caller_block != nullptr) return head_block(begin, end);
        const WalkBlock in_block;
        return head_block(begin, end);
    };
    const std::size_t head_end = from + std::min(size, to - from);
    const std::size_t in_head = head(from, head_end);
    if (in_head < head_end || head_end == to) return in_head;
    from = head_end;
    const std::size_t blocks = (to - from + size - 1) / size;
    // The caller's pass beside the helpers reads other memory than their blocks: it does not
    // take one of their places.
    const std::size_t readers =
        caller_block != nullptr && most_threads > 1 ? most_threads + 1 : most_threads;
    const std::size_t helpers = std::min(readers, blocks + 1) - 1;
    if (helpers == 0) return head(from, to);
    Search search(from, to, size, block);
    std::vector<std::thread> threads;
    threads.reserve(helpers);
    try {
        for (std::size_t k = 0; k < helpers; ++k) {
            threads.emplace_back([&search] { search.take_blocks(); });
        }
    } catch (const std::system_error&) {
        // No thread to be had: the caller's walks the blocks alone.
    }
    if (caller_block != nullptr) search.walk_beside(*caller_block);
    search.take_blocks();
    for (std::thread& thread : threads) thread.join();
    return search.first();
}

}  // namespace

bool walks_skip() {
    block_size();
    thread_count();
    return fast_skips();
}

std::size_t first_stop_in_blocks(
    std::size_t from, std::size_t to,
    const std::function<std::size_t(std::size_t, std::size_t)>& block) {
    return search(from, to, block, nullptr, block);
}

std::size_t first_stop_in_blocks_beside(
    std::size_t from, std::size_t to,
    const std::function<std::size_t(std::size_t, std::size_t)>& block,
    const std::function<std::size_t(std::size_t, std::size_t)>& caller_block,
    const std::function<std::size_t(std::size_t, std::size_t)>& both_block) {
    return search(from, to, block, &caller_block, both_block);
}

}  // namespace kit
