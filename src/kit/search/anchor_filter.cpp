#include "kit/search/anchor_filter.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace kit {

namespace {

// The bytes of a text that can read as `byte` once A-Z is taken as a-z.
template <typename Visit>
void spellings(unsigned char byte, Visit&& visit) {
    visit(byte);
    if (byte >= 'a' && byte <= 'z') visit(static_cast<unsigned char>(byte - ('a' - 'A')));
}

}  // namespace

void AnchorFilter::add(std::string_view anchor, std::size_t slot) {
    const auto bit = static_cast<unsigned char>(1u << slot);
    short_ = short_ || anchor.size() < 3;
    for (std::size_t j = 0; j < 3; ++j) {
        for (std::size_t half = 0; half < 32; half += 16) {
            if (j >= anchor.size()) {
                // Past a short anchor any byte will do.
                for (std::size_t n = 0; n < 16; ++n) {
                    low_[j][half + n] |= bit;
                    high_[j][half + n] |= bit;
                }
                continue;
            }
            spellings(static_cast<unsigned char>(anchor[j]), [&](unsigned char byte) {
                low_[j][half + (byte & 0x0F)] |= bit;
                high_[j][half + (byte >> 4)] |= bit;
            });
        }
    }
}

}  // namespace kit

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

// Only the functions below are built for AVX2; they run once available() says so.
#pragma GCC push_options
#pragma GCC target("avx2")

namespace kit {

namespace {

constexpr std::size_t kAvx2Width = 32;
// A block reads the bytes of its positions and the two after them.
constexpr std::size_t kAvx2Reach = kAvx2Width + 2;

__m256i table(const unsigned char* entries) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(entries));
}

// The positions of the block at `at` (a bit each, the first lowest) where an anchor may start.
inline std::uint32_t block(const unsigned char (*low)[32], const unsigned char (*high)[32],
                           const char* at) {
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    __m256i anchors = _mm256_set1_epi8(-1);
    for (std::size_t j = 0; j < 3; ++j) {
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + j));
        const __m256i low_nibbles = _mm256_and_si256(bytes, nibble);
        const __m256i high_nibbles = _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble);
        anchors = _mm256_and_si256(anchors, _mm256_shuffle_epi8(table(low[j]), low_nibbles));
        anchors = _mm256_and_si256(anchors, _mm256_shuffle_epi8(table(high[j]), high_nibbles));
    }
    const __m256i none = _mm256_cmpeq_epi8(anchors, _mm256_setzero_si256());
    return ~static_cast<std::uint32_t>(_mm256_movemask_epi8(none));
}

// Writes base + each set bit of `bits` that lies below `end` to `out`; how many.
inline std::size_t emit(std::uint32_t bits, std::size_t base, std::size_t end, std::size_t* out) {
    std::size_t count = 0;
    for (; bits != 0; bits &= bits - 1) {
        const std::size_t at = base + static_cast<std::size_t>(__builtin_ctz(bits));
        if (at >= end) break;
        out[count++] = at;
    }
    return count;
}

}  // namespace

std::size_t AnchorFilter::candidates(std::string_view text, std::size_t& next,
                                     std::size_t* out) const {
    const std::size_t size = text.size();
    std::size_t at = next;
    std::size_t count = 0;
    for (; count < kBatch && at + kAvx2Reach <= size; at += kAvx2Width) {
        count += emit(block(low_, high_, text.data() + at), at, size, out + count);
    }
    if (count >= kBatch || at >= size) {
        next = at;
        return count;
    }
    if (size >= kAvx2Reach) {
        // The last whole block, which overlaps positions already filtered, serves all but the
        // last two positions, where only an anchor shorter than three bytes can start.
        const std::size_t last = size - kAvx2Reach;
        if (at < size - 2) {
            const std::uint32_t bits = block(low_, high_, text.data() + last) >> (at - last);
            count += emit(bits, at, size - 2, out + count);
        }
        for (std::size_t tail = at > size - 2 ? at : size - 2; short_ && tail < size; ++tail) {
            out[count++] = tail;
        }
    } else {
        // A short text, from a zero-padded copy: two blocks at most.
        char padded[2 * kAvx2Width + kAvx2Reach] = {};
        std::memcpy(padded, text.data() + at, size - at);
        for (std::size_t base = 0; at + base < size; base += kAvx2Width) {
            count += emit(block(low_, high_, padded + base), at + base, size, out + count);
        }
    }
    next = size;
    return count;
}

}  // namespace kit

#pragma GCC pop_options

namespace kit {

bool AnchorFilter::available() {
    // KORVALE_PORTABLE_SEARCH set (to anything) leaves every search to the portable scan, so that
    // the tests judge that one too on a processor with AVX2.
    static const bool avx2 =
        __builtin_cpu_supports("avx2") && std::getenv("KORVALE_PORTABLE_SEARCH") == nullptr;
    return avx2;
}

}  // namespace kit

#else

namespace kit {

bool AnchorFilter::available() {
    return false;
}

std::size_t AnchorFilter::candidates(std::string_view, std::size_t&, std::size_t*) const {
    return 0;
}

}  // namespace kit

#endif
