#include "kit/search/substring.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>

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

// The portable filter, from position `from` on: every position where an anchor starts.
template <class Verify>
bool portable_candidates(const Anchors& anchors, std::string_view text, std::size_t from,
                         Verify& verify) {
    for (std::size_t at = from; at < text.size(); ++at) {
        for (std::size_t k = 0; k < anchors.count; ++k) {
            if (!anchor_at(anchors, k, text, at)) continue;
            if (verify(at)) return true;
            break;
        }
    }
    return false;
}

using Lanes = Anchors::Lanes;
constexpr std::size_t kWidth = sizeof(Lanes);
// A block reads the bytes of its sixteen positions and the two after them.
constexpr std::size_t kReach = kWidth + Anchors::kBytes - 1;

Lanes load(const char* at) {
    Lanes lanes;
    std::memcpy(&lanes, at, sizeof lanes);
    return lanes;
}

Lanes broadcast(unsigned char byte) {
    return Lanes{} + byte;
}

bool any_lane(Lanes mask) {
    std::uint64_t halves[2];
    std::memcpy(halves, &mask, sizeof halves);
    return (halves[0] | halves[1]) != 0;
}

// Lanes of the positions of the block at `at` where one of the N anchors may start: all ones
// there. Only when one is shorter than three bytes (Short) does a lane past its end need the
// any-byte mask.
template <std::size_t N, bool Short>
Lanes block(const Anchors& anchors, const char* at) {
    const Lanes first = load(at) | 0x20;
    const Lanes second = load(at + 1) | 0x20;
    const Lanes third = load(at + 2) | 0x20;
    Lanes mask = Lanes{};
#pragma GCC unroll 8
    for (std::size_t k = 0; k < N; ++k) {
        if constexpr (Short) {
            mask |= (Lanes)(first == anchors.lanes[0][k]) &
                    ((Lanes)(second == anchors.lanes[1][k]) | anchors.any[1][k]) &
                    ((Lanes)(third == anchors.lanes[2][k]) | anchors.any[2][k]);
        } else {
            mask |= (Lanes)(first == anchors.lanes[0][k]) & (Lanes)(second == anchors.lanes[1][k]) &
                    (Lanes)(third == anchors.lanes[2][k]);
        }
    }
    return mask;
}

// Calls `verify` with each position of the block at `base` whose lane is set in `mask` and that
// lies in [from, to), in order, until it returns true; whether it did.
template <class Verify>
bool each_lane(Lanes mask, std::size_t base, std::size_t from, std::size_t to, Verify& verify) {
    if (!any_lane(mask)) return false;
    std::uint64_t halves[2];
    std::memcpy(halves, &mask, sizeof halves);
    for (std::size_t half = 0; half < 2; ++half) {
        for (std::uint64_t bits = halves[half] & 0x8080808080808080ULL; bits != 0;
             bits &= bits - 1) {
            const std::size_t at = base + 8 * half + std::countr_zero(bits) / 8;
            if (at >= from && at < to && verify(at)) return true;
        }
    }
    return false;
}

// The vector filter for N anchors: sixteen positions a block. A text shorter than a block is
// read from a zero-padded copy; the last block of a longer one ends with the text, overlapping
// the one before; at the last two positions only an anchor shorter than three bytes can start,
// and those are left to the portable filter.
template <std::size_t N, bool Short, class Verify>
bool vector_scan(const Anchors& anchors, std::string_view text, Verify& verify) {
    const std::size_t size = text.size();
    if (size < kReach) {
        char padded[2 * kWidth + kReach] = {};
        std::memcpy(padded, text.data(), size);
        for (std::size_t at = 0; at < size; at += kWidth) {
            if (each_lane(block<N, Short>(anchors, padded + at), at, at, size, verify)) return true;
        }
        return false;
    }
    std::size_t at = 0;
    for (; at + kReach <= size; at += kWidth) {
        if (each_lane(block<N, Short>(anchors, text.data() + at), at, at, size, verify)) {
            return true;
        }
    }
    const std::size_t tail = size - (Anchors::kBytes - 1);
    if (at < tail) {
        const std::size_t last = size - kReach;
        if (each_lane(block<N, Short>(anchors, text.data() + last), last, at, tail, verify)) {
            return true;
        }
        at = tail;
    }
    if constexpr (Short) return portable_candidates(anchors, text, at, verify);
    return false;
}

// The vector filter, unrolled for the number of anchors: N or more.
template <std::size_t N = 1, class Verify>
bool vector_candidates(const Anchors& anchors, std::string_view text, Verify& verify) {
    if constexpr (N < Anchors::kMost) {
        if (anchors.count > N) return vector_candidates<N + 1>(anchors, text, verify);
    }
    return anchors.short_anchors ? vector_scan<N, true>(anchors, text, verify)
                                 : vector_scan<N, false>(anchors, text, verify);
}

// Calls `verify(at)` for each position where an anchor may start, in increasing order and each
// once, until it returns true; whether it did. A few positions where none starts may be among
// them.
template <class Verify>
bool each_candidate(const Anchors& anchors, std::string_view text, SearchPath path,
                    Verify&& verify) {
    if (path == SearchPath::Vector) return vector_candidates(anchors, text, verify);
    return portable_candidates(anchors, text, 0, verify);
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

SearchPath default_search_path() {
    static const SearchPath path = std::getenv("KORVALE_PORTABLE_SEARCH") == nullptr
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
    sizes[k] = std::min(term.size(), kBytes);
    short_anchors = short_anchors || sizes[k] < kBytes;
    for (std::size_t j = 0; j < kBytes; ++j) {
        if (j < sizes[k]) bytes[k][j] = case_blind(term[j]);
        lanes[j][k] = broadcast(bytes[k][j]);
        any[j][k] = j < sizes[k] ? Lanes{} : broadcast(0xFF);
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
    : terms_(std::move(terms)), path_(path) {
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
