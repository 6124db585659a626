#include "kit/search/term_search.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "kit/search/unicode.hpp"

namespace kit {

namespace {

using Lanes = unsigned char __attribute__((vector_size(16)));
constexpr std::size_t kWidth = sizeof(Lanes);
// A block reads the bytes of its sixteen positions and the two after them.
constexpr std::size_t kReach = kWidth + 2;

Lanes load(const char* at) {
    Lanes lanes;
    std::memcpy(&lanes, at, sizeof lanes);
    return lanes;
}

Lanes broadcast(unsigned char byte) {
    return Lanes{} + byte;
}

unsigned char fold(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return static_cast<unsigned char>(byte + ((static_cast<unsigned char>(byte - 'A') < 26) << 5));
}

bool any_lane(Lanes mask) {
    std::uint64_t halves[2];
    std::memcpy(halves, &mask, sizeof halves);
    return (halves[0] | halves[1]) != 0;
}

// Whether `text` from `at` reads as `term` once its letters are folded.
bool matches_at(std::string_view text, std::size_t at, std::string_view term) {
    if (term.size() > text.size() - at) return false;
    for (std::size_t j = 0; j < term.size(); ++j) {
        if (fold(text[at + j]) != static_cast<unsigned char>(term[j])) return false;
    }
    return true;
}

// Calls `test` with each candidate position of the block at `base` (lanes of `mask` with their
// high bit set), in order, until it returns true; whether it did.
template <typename Test>
bool any_candidate(Lanes mask, std::size_t base, Test&& test) {
    std::uint64_t halves[2];
    std::memcpy(halves, &mask, sizeof halves);
    for (std::size_t half = 0; half < 2; ++half) {
        for (std::uint64_t bits = halves[half] & 0x8080808080808080ULL; bits != 0;
             bits &= bits - 1) {
            if (test(base + 8 * half + std::countr_zero(bits) / 8)) return true;
        }
    }
    return false;
}

}  // namespace

bool contains_folded(std::string_view text, std::string_view needle) {
    if (needle.empty()) return true;
    if (needle.size() > text.size()) return false;
    const std::size_t span = needle.size() - 1;
    if (text.size() < span + kWidth) {
        for (std::size_t at = 0; at + needle.size() <= text.size(); ++at) {
            if (matches_at(text, at, needle)) return true;
        }
        return false;
    }
    // Candidates are the positions whose first and last bytes match once 0x20 is set in both,
    // sixteen positions at a time; each is then compared whole. The last sixteen positions are
    // taken as one more block, which may overlap the one before.
    const Lanes first = broadcast(static_cast<unsigned char>(needle.front())) | 0x20;
    const Lanes last = broadcast(static_cast<unsigned char>(needle.back())) | 0x20;
    const auto found_from = [&](std::size_t base) {
        const Lanes mask = (Lanes)((load(text.data() + base) | 0x20) == first) &
                           (Lanes)((load(text.data() + base + span) | 0x20) == last);
        return any_lane(mask) && any_candidate(mask, base, [&](std::size_t at) {
                   return matches_at(text, at, needle);
               });
    };
    const std::size_t final_block = text.size() - span - kWidth;
    for (std::size_t at = 0; at < final_block; at += kWidth) {
        if (found_from(at)) return true;
    }
    return found_from(final_block);
}

bool LowerText::contains(std::string_view lowered_term) const {
    return fold_ ? contains_folded(text_, lowered_term) : kit::contains(text_, lowered_term);
}

TermSearch::TermSearch(std::vector<std::string> terms) : terms_(std::move(terms)) {
    std::vector<Group> short_groups;
    for (std::size_t k = 0; k < terms_.size(); ++k) {
        longest_ = std::max(longest_, terms_[k].size());
        if (terms_[k].empty()) {
            empty_terms_.push_back(k);
            continue;
        }
        add_to_group(terms_[k].size() < 3 ? short_groups : groups_, k);
    }
    groups_.insert(groups_.end(), short_groups.begin(), short_groups.end());
}

void TermSearch::add_to_group(std::vector<Group>& groups, std::size_t k) {
    const std::string& term = terms_[k];
    const std::string anchor = term.substr(0, 3);
    for (Group& group : groups) {
        const auto end = group.anchors + group.count;
        if (std::find(group.anchors, end, anchor) != end) {
            group.terms.push_back(k);
            return;
        }
    }
    if (groups.empty() || groups.back().count == kGroupSize) groups.emplace_back();
    Group& group = groups.back();
    const std::size_t slot = group.count++;
    auto byte = [&anchor](std::size_t at) {
        return broadcast(at < anchor.size() ? static_cast<unsigned char>(anchor[at]) : 0);
    };
    group.anchors[slot] = anchor;
    group.terms.push_back(k);
    group.first[slot] = byte(0) | 0x20;
    group.second[slot] = byte(1) | 0x20;
    group.third[slot] = byte(2) | 0x20;
    group.any_second[slot] = anchor.size() < 2 ? broadcast(0xFF) : Lanes{};
    group.any_third[slot] = anchor.size() < 3 ? broadcast(0xFF) : Lanes{};
    group.filter.add(anchor, slot);
    group.short_terms = group.short_terms || anchor.size() < 3;
}

template <std::size_t N, bool Short>
void TermSearch::scan_group(const Group& group, std::string_view text, Found& found) const {
    std::size_t open = open_terms(group, found);
    if (open == 0) return;
    // Bytes are compared with bit 0x20 set on both sides (the anchors have it): every position
    // where a term may start is a candidate, and a few where it may not, which verification
    // turns down.
    auto candidates = [&group](const char* at) {
        const Lanes x = load(at) | 0x20;
        const Lanes y = load(at + 1) | 0x20;
        const Lanes z = load(at + 2) | 0x20;
        Lanes mask = Lanes{};
#pragma GCC unroll 8
        for (std::size_t k = 0; k < N; ++k) {
            if constexpr (Short) {
                mask |= (Lanes)(x == group.first[k]) &
                        ((Lanes)(y == group.second[k]) | group.any_second[k]) &
                        ((Lanes)(z == group.third[k]) | group.any_third[k]);
            } else {
                mask |= (Lanes)(x == group.first[k]) & (Lanes)(y == group.second[k]) &
                        (Lanes)(z == group.third[k]);
            }
        }
        return mask;
    };
    auto verify_at = [&](std::size_t at) { return this->verify_at(group, text, at, found, open); };
    // Tests each candidate position of the block at `base` that lies within the text.
    auto verify = [&](Lanes mask, std::size_t base) {
        return any_candidate(mask, base,
                             [&](std::size_t at) { return at < text.size() && verify_at(at); });
    };
    const std::size_t size = text.size();
    bool complete = false;
    if (size < kReach) {
        // A short text, from a zero-padded copy; a candidate in the padding is turned down.
        char padded[2 * kWidth + kReach] = {};
        std::memcpy(padded, text.data(), size);
        for (std::size_t at = 0; !complete && at < size; at += kWidth) {
            const Lanes mask = candidates(padded + at);
            complete = any_lane(mask) && verify(mask, at);
        }
        return;
    }
    std::size_t at = 0;
    for (; !complete && at + kReach <= size; at += kWidth) {
        const Lanes mask = candidates(text.data() + at);
        complete = any_lane(mask) && verify(mask, at);
    }
    if (!complete && at < size - 2) {
        // The last whole block overlaps the one before it.
        const std::size_t last = size - kReach;
        const Lanes mask = candidates(text.data() + last);
        complete = any_lane(mask) && verify(mask, last);
    }
    // At the last two positions only a term of one or two bytes can start.
    if constexpr (Short) {
        for (std::size_t at = size - 2; !complete && at < size; ++at) complete = verify_at(at);
    }
}

std::size_t TermSearch::open_terms(const Group& group, const Found& found) {
    std::size_t open = 0;
    for (const std::size_t term : group.terms) open += !found[term];
    return open;
}

bool TermSearch::verify_at(const Group& group, std::string_view text, std::size_t at, Found& found,
                           std::size_t& open) const {
    for (const std::size_t term : group.terms) {
        if (found[term] || !matches_at(text, at, terms_[term])) continue;
        found[term] = 1;
        if (--open == 0) return true;
    }
    return false;
}

void TermSearch::filter_group(const Group& group, std::string_view text, Found& found) const {
    std::size_t open = open_terms(group, found);
    std::size_t positions[AnchorFilter::kCapacity];
    for (std::size_t next = 0; open != 0 && next < text.size();) {
        const std::size_t count = group.filter.candidates(text, next, positions);
        for (std::size_t k = 0; k < count; ++k) {
            if (verify_at(group, text, positions[k], found, open)) return;
        }
    }
}

void TermSearch::mark_lowered(std::string_view text, Found& found) const {
    for (const std::size_t k : empty_terms_) found[k] = 1;
    // One scan per group: the anchor filter where the processor has it, else the portable scan
    // unrolled for the group's number of anchors.
    using Scan = void (TermSearch::*)(const Group&, std::string_view, Found&) const;
    static constexpr Scan kScans[2][kGroupSize] = {
        {&TermSearch::scan_group<1, false>, &TermSearch::scan_group<2, false>,
         &TermSearch::scan_group<3, false>, &TermSearch::scan_group<4, false>,
         &TermSearch::scan_group<5, false>, &TermSearch::scan_group<6, false>,
         &TermSearch::scan_group<7, false>, &TermSearch::scan_group<8, false>},
        {&TermSearch::scan_group<1, true>, &TermSearch::scan_group<2, true>,
         &TermSearch::scan_group<3, true>, &TermSearch::scan_group<4, true>,
         &TermSearch::scan_group<5, true>, &TermSearch::scan_group<6, true>,
         &TermSearch::scan_group<7, true>, &TermSearch::scan_group<8, true>}};
    for (const Group& group : groups_) {
        const Scan scan =
            filtered_ ? &TermSearch::filter_group : kScans[group.short_terms][group.count - 1];
        (this->*scan)(group, text, found);
    }
}

}  // namespace kit
