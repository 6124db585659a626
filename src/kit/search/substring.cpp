#include "kit/search/substring.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kit/search/lanes.hpp"

namespace kit {

namespace {

unsigned char folded(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return static_cast<unsigned char>(byte + ((static_cast<unsigned char>(byte - 'A') < 26) << 5));
}

unsigned char case_blind(char c) {
    return static_cast<unsigned char>(c) | 0x20;
}

// Whether `text` from `at` reads as `term`.
bool matches_at(std::string_view text, std::size_t at, std::string_view term, Case how) {
    if (term.size() > text.size() - at) return false;
    if (how == Case::Exact) return std::memcmp(text.data() + at, term.data(), term.size()) == 0;
    for (std::size_t j = 0; j < term.size(); ++j) {
        if (folded(text[at + j]) != static_cast<unsigned char>(term[j])) return false;
    }
    return true;
}

// Whether anchor k of `anchors` starts at `at` in `text`.
bool anchor_at(const Anchors& anchors, std::size_t k, std::string_view text, std::size_t at) {
    if (anchors.sizes[k] > text.size() - at) return false;
    for (std::size_t j = 0; j < anchors.sizes[k]; ++j) {
        if (case_blind(text[at + j]) != anchors.bytes[k][j]) return false;
    }
    return true;
}

// Whether any of the anchors starts at `at` in `text`.
bool some_anchor_at(const Anchors& anchors, std::string_view text, std::size_t at) {
    for (std::size_t k = 0; k < anchors.count; ++k) {
        if (anchor_at(anchors, k, text, at)) return true;
    }
    return false;
}

// The portable filter: every position where an anchor starts.
template <class Verify>
bool portable_candidates(const Anchors& anchors, std::string_view text, Verify& verify) {
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (some_anchor_at(anchors, text, at) && verify(at)) return true;
    }
    return false;
}

using Lanes = Anchors::Lanes;
constexpr std::size_t kWidth = sizeof(Lanes);
// A block reads the bytes of its sixteen positions and the two after them.
constexpr std::size_t kReach = kWidth + Anchors::kBytes - 1;
// Candidates the vector filter hands over at a time; a block and the last two positions more
// may follow.
constexpr std::size_t kBatch = 64;

// The table lookup of the vector filter is SSSE3's byte shuffle on x86, which the baseline
// x86-64 lacks: the functions that look up are built for it and run only where it is.
#if defined(__x86_64__) || defined(__i386__)
#define KIT_LOOKUP_TARGET __attribute__((target("ssse3")))
#else
#define KIT_LOOKUP_TARGET
#endif
#define KIT_INLINE inline __attribute__((always_inline))

KIT_INLINE Lanes load(const char* at) {
    Lanes lanes;
    std::memcpy(&lanes, at, sizeof lanes);
    return lanes;
}

KIT_INLINE Lanes broadcast(unsigned char byte) {
    return Lanes{} + byte;
}

// The filter's kernels: the lanes of the positions of the block at `at` where one of the anchors
// may start, all ones there. Comparing costs a few operations per anchor, looking up the same
// for any number of them.
template <std::size_t N, bool Short>
struct Compare {
    static KIT_INLINE Lanes block(const Anchors& anchors, const char* at) {
        const Lanes first = load(at) | 0x20;
        const Lanes second = load(at + 1) | 0x20;
        const Lanes third = load(at + 2) | 0x20;
        Lanes mask = Lanes{};
        for (std::size_t k = 0; k < N; ++k) {
            if constexpr (Short) {
                mask |= (Lanes)(first == anchors.lanes[0][k]) &
                        ((Lanes)(second == anchors.lanes[1][k]) | anchors.any[1][k]) &
                        ((Lanes)(third == anchors.lanes[2][k]) | anchors.any[2][k]);
            } else {
                mask |= (Lanes)(first == anchors.lanes[0][k]) &
                        (Lanes)(second == anchors.lanes[1][k]) &
                        (Lanes)(third == anchors.lanes[2][k]);
            }
        }
        return mask;
    }
};

struct LookUp {
    static KIT_INLINE Lanes block(const Anchors& anchors, const char* at) {
        Lanes hits = broadcast(0xFF);
        for (std::size_t j = 0; j < Anchors::kBytes; ++j) {
            const Lanes bytes = load(at + j);
            hits &= __builtin_shuffle(anchors.low[j], bytes & 0x0F) &
                    __builtin_shuffle(anchors.high[j], bytes >> 4);
        }
        return (Lanes)(hits != 0);
    }
};

// Writes `base` plus each lane set in `mask` that lies in [from, to) to `out`, in order; how
// many.
KIT_INLINE std::size_t emit(Lanes mask, std::size_t base, std::size_t from, std::size_t to,
                            std::size_t* out) {
    if (!any_lane(mask)) return 0;
    std::uint64_t halves[2];
    std::memcpy(halves, &mask, sizeof halves);
    std::size_t count = 0;
    for (std::size_t half = 0; half < 2; ++half) {
        for (std::uint64_t bits = halves[half] & 0x8080808080808080ULL; bits != 0;
             bits &= bits - 1) {
            const std::size_t at = base + 8 * half + std::countr_zero(bits) / 8;
            if (at >= from && at < to) out[count++] = at;
        }
    }
    return count;
}

// The vector filter with one kernel: up to about kBatch positions, from `next` on and in order,
// where an anchor may start, written to `out` (room for kBatch + kReach); `next` moves past what
// was filtered. A text shorter than a block is read from a zero-padded copy; the last block of a
// longer one ends with the text, overlapping the one before; of the last two positions, where
// only an anchor shorter than three bytes can start, each is compared with the anchors.
template <class Kernel>
KIT_INLINE std::size_t filter_batch(const Anchors& anchors, std::string_view text,
                                    std::size_t& next, std::size_t* out) {
    const std::size_t size = text.size();
    std::size_t at = next;
    std::size_t count = 0;
    if (size < kReach) {
        char padded[2 * kWidth + kReach] = {};
        std::memcpy(padded, text.data(), size);
        for (std::size_t base = 0; base < size; base += kWidth) {
            count += emit(Kernel::block(anchors, padded + base), base, at, size, out + count);
        }
        next = size;
        return count;
    }
    for (; count < kBatch && at + kReach <= size; at += kWidth) {
        count += emit(Kernel::block(anchors, text.data() + at), at, at, size, out + count);
    }
    if (count >= kBatch) {
        next = at;
        return count;
    }
    const std::size_t tail = size - (Anchors::kBytes - 1);
    if (at < tail) {
        const std::size_t last = size - kReach;
        count += emit(Kernel::block(anchors, text.data() + last), last, at, tail, out + count);
        at = tail;
    }
    for (; anchors.short_anchors && at < size; ++at) {
        if (some_anchor_at(anchors, text, at)) out[count++] = at;
    }
    next = size;
    return count;
}

template <std::size_t N, bool Short>
std::size_t compare_batch(const Anchors& anchors, std::string_view text, std::size_t& next,
                          std::size_t* out) {
    return filter_batch<Compare<N, Short>>(anchors, text, next, out);
}

KIT_LOOKUP_TARGET std::size_t lookup_batch(const Anchors& anchors, std::string_view text,
                                           std::size_t& next, std::size_t* out) {
    return filter_batch<LookUp>(anchors, text, next, out);
}

using Batch = std::size_t (*)(const Anchors&, std::string_view, std::size_t&, std::size_t*);

// The kernel for the anchors: compared while there are few.
Batch batch_for(const Anchors& anchors) {
    static constexpr Batch kCompared[2][Anchors::kCompared] = {
        {compare_batch<1, false>, compare_batch<2, false>, compare_batch<3, false>},
        {compare_batch<1, true>, compare_batch<2, true>, compare_batch<3, true>},
    };
    if (anchors.count > Anchors::kCompared) return lookup_batch;
    return kCompared[anchors.short_anchors][anchors.count - 1];
}

bool lookup_available() {
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_cpu_supports("ssse3");
#else
    return true;
#endif
}

// Calls `verify(at)` for each position where an anchor may start, in increasing order and each
// once, until it returns true; whether it did. A few positions where none starts may be among
// them.
template <class Verify>
bool each_candidate(const Anchors& anchors, std::string_view text, SearchPath path,
                    Verify&& verify) {
    if (path == SearchPath::Portable) return portable_candidates(anchors, text, verify);
    const Batch filter = batch_for(anchors);
    std::size_t batch[kBatch + kReach];
    for (std::size_t next = 0; next < text.size();) {
        const std::size_t count = filter(anchors, text, next, batch);
        for (std::size_t c = 0; c < count; ++c) {
            if (verify(batch[c])) return true;
        }
    }
    return false;
}

// Each lane set in `mask`, as each_candidate() calls them.
template <class Verify>
bool each_lane(Lanes mask, std::size_t base, std::size_t from, std::size_t to, Verify& verify) {
    std::size_t lanes[kWidth];
    const std::size_t count = emit(mask, base, from, to, lanes);
    for (std::size_t c = 0; c < count; ++c) {
        if (verify(lanes[c])) return true;
    }
    return false;
}

// One term on the vector path. Exact text goes to the C library's memmem, which builds no table
// per call. Folded text: candidates are the positions whose first and last bytes match with bit
// 0x20 set on both sides, sixteen at a time, each then compared whole; the last sixteen
// positions make one more block, which may overlap the one before.
bool vector_contains(std::string_view text, std::string_view term, Case how) {
    if (how == Case::Exact) {
        return memmem(text.data(), text.size(), term.data(), term.size()) != nullptr;
    }
    const auto verify = [&](std::size_t at) { return matches_at(text, at, term, how); };
    const std::size_t span = term.size() - 1;
    if (text.size() < span + kWidth) {
        for (std::size_t at = 0; at + term.size() <= text.size(); ++at) {
            if (verify(at)) return true;
        }
        return false;
    }
    const Lanes first = broadcast(case_blind(term.front()));
    const Lanes last = broadcast(case_blind(term.back()));
    const auto found_from = [&](std::size_t base) {
        const Lanes mask = (Lanes)((load(text.data() + base) | 0x20) == first) &
                           (Lanes)((load(text.data() + base + span) | 0x20) == last);
        return each_lane(mask, base, base, text.size(), verify);
    };
    const std::size_t final_block = text.size() - span - kWidth;
    for (std::size_t at = 0; at < final_block; at += kWidth) {
        if (found_from(at)) return true;
    }
    return found_from(final_block);
}

}  // namespace

bool vector_path_available() {
    static const bool available = lookup_available();
    return available;
}

SearchPath default_search_path() {
    static const SearchPath path =
        std::getenv("KORVALE_PORTABLE_SEARCH") == nullptr && vector_path_available()
            ? SearchPath::Vector
            : SearchPath::Portable;
    return path;
}

bool Anchors::holds(std::string_view term) const {
    const std::size_t size = std::min(term.size(), kBytes);
    for (std::size_t k = 0; k < count; ++k) {
        if (sizes[k] != size) continue;
        std::size_t j = 0;
        while (j < size && bytes[k][j] == case_blind(term[j])) ++j;
        if (j == size) return true;
    }
    return false;
}

void Anchors::add(std::string_view term) {
    const std::size_t k = count++;
    const auto bit = static_cast<unsigned char>(1u << k);
    sizes[k] = std::min(term.size(), kBytes);
    short_anchors = short_anchors || sizes[k] < kBytes;
    for (std::size_t j = 0; j < kBytes; ++j) {
        if (j >= sizes[k]) {
            if (k < kCompared) {
                lanes[j][k] = Lanes{};
                any[j][k] = broadcast(0xFF);
            }
            low[j] |= bit;  // past its end any byte will do
            high[j] |= bit;
            continue;
        }
        bytes[k][j] = case_blind(term[j]);
        if (k < kCompared) {
            lanes[j][k] = broadcast(bytes[k][j]);
            any[j][k] = Lanes{};
        }
        // Bit 0x20 lies in the high half: both halves with and without it look the same up.
        low[j][bytes[k][j] & 0x0F] |= bit;
        high[j][bytes[k][j] >> 4] |= bit;
        high[j][(bytes[k][j] & ~0x20) >> 4] |= bit;
    }
}

bool contains(std::string_view text, std::string_view term, Case how, SearchPath path) {
    if (term.empty()) return true;
    if (term.size() > text.size()) return false;
    if (path == SearchPath::Vector) return vector_contains(text, term, how);
    Anchors anchors;
    anchors.add(term);
    return each_candidate(anchors, text, path,
                          [&](std::size_t at) { return matches_at(text, at, term, how); });
}

TermSet::TermSet(std::vector<std::string> terms, SearchPath path)
    : terms_(std::move(terms)),
      path_(vector_path_available() ? path : SearchPath::Portable) {
    for (std::size_t k = 0; k < terms_.size(); ++k) {
        if (terms_[k].empty()) {
            empty_terms_.push_back(k);
        } else {
            add_to_pass(k);
        }
    }
}

void TermSet::add_to_pass(std::size_t k) {
    const std::string& term = terms_[k];
    for (Pass& pass : passes_) {
        if (!pass.anchors.holds(term)) continue;
        pass.terms.push_back(k);
        return;
    }
    if (passes_.empty() || passes_.back().anchors.full()) passes_.emplace_back();
    passes_.back().anchors.add(term);
    passes_.back().terms.push_back(k);
}

void TermSet::mark(std::string_view text, Case how, Found& found) const {
    mark(text, how, found.data());
}

void TermSet::mark(std::string_view text, Case how, char* found) const {
    for (const std::size_t k : empty_terms_) found[k] = 1;
    for (const Pass& pass : passes_) {
        std::size_t open = 0;
        for (const std::size_t k : pass.terms) open += !found[k];
        if (open == 0) continue;
        // True once every term of the pass is found.
        each_candidate(pass.anchors, text, path_, [&](std::size_t at) {
            for (const std::size_t k : pass.terms) {
                if (found[k] || !matches_at(text, at, terms_[k], how)) continue;
                found[k] = 1;
                if (--open == 0) return true;
            }
            return false;
        });
    }
}

std::size_t TermSet::first_in(std::string_view text, Case how) const {
    // Flags on the stack for the usual few terms; a walk may search on several threads at once.
    constexpr std::size_t kOnStack = 64;
    char on_stack[kOnStack];
    Found on_heap;
    char* found = on_stack;
    if (size() > kOnStack) {
        on_heap.assign(size(), 0);
        found = on_heap.data();
    } else {
        std::fill_n(on_stack, size(), 0);
    }
    mark(text, how, found);
    const char* const first = std::find(found, found + size(), 1);
    return first == found + size() ? npos : static_cast<std::size_t>(first - found);
}

}  // namespace kit

// Outside Debug this file shares one unit with the rest of its layer.
#undef KIT_LOOKUP_TARGET
#undef KIT_INLINE
