#include "kit/content_search.hpp"

#include <algorithm>
#include <cstring>

#include "kit/unicode.hpp"

// Blocks are compared lane by lane in GCC's portable vector code, and everything on them is
// inlined: a block of 32 bytes is compiled with AVX2 inside the one function built for it and
// never crosses a call, so the ABI for passing it, which this warning is about, never applies.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace kit {

namespace {

template <typename Lanes>
[[gnu::always_inline]] inline Lanes load(const void* at) {
    Lanes lanes;
    std::memcpy(&lanes, at, sizeof lanes);
    return lanes;
}

template <std::size_t Width>
struct Block;

template <>
struct Block<16> {
    using Lanes = unsigned char __attribute__((vector_size(16)));

    // Bit k set when the high bit of lane k is.
    [[gnu::always_inline]] static std::uint32_t high_bits(Lanes lanes) {
#if defined(__SSE2__)
        using Signed = char __attribute__((vector_size(16)));
        return static_cast<std::uint32_t>(
            __builtin_ia32_pmovmskb128(reinterpret_cast<Signed>(lanes)));
#else
        std::uint32_t mask = 0;
        for (std::size_t lane = 0; lane < sizeof lanes; ++lane) {
            mask |= static_cast<std::uint32_t>(lanes[lane] >> 7) << lane;
        }
        return mask;
#endif
    }
};

template <>
struct Block<32> {
    using Lanes = unsigned char __attribute__((vector_size(32)));

    [[gnu::always_inline]] static std::uint32_t high_bits(Lanes lanes) {
        Block<16>::Lanes halves[2];
        std::memcpy(halves, &lanes, sizeof halves);
        return Block<16>::high_bits(halves[0]) | Block<16>::high_bits(halves[1]) << 16;
    }
};

constexpr std::uint32_t all_lanes(std::size_t width) {
    return width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1;
}

unsigned char fold(unsigned char byte) {
    return static_cast<unsigned char>(byte + ((static_cast<unsigned char>(byte - 'A') < 26) << 5));
}

// Whether `text` folded equals `needle`, both of the same length.
bool folded_equal(const char* text, std::string_view needle) {
    for (std::size_t k = 0; k < needle.size(); ++k) {
        if (fold(static_cast<unsigned char>(text[k])) != static_cast<unsigned char>(needle[k])) {
            return false;
        }
    }
    return true;
}

// Whether the byte `c` occurs in `text` folded.
bool folded_has(std::string_view text, unsigned char c) {
    if (std::memchr(text.data(), c, text.size()) != nullptr) return true;
    const bool lower_letter = c >= 'a' && c <= 'z';
    return lower_letter && std::memchr(text.data(), c - 0x20, text.size()) != nullptr;
}

}  // namespace

ContentSearch::ContentSearch(std::vector<std::string> needles) : needles_(std::move(needles)) {
    for (std::uint32_t k = 0; k < needles_.size(); ++k) {
        const std::string& needle = needles_[k];
        if (needle.size() < 2) {
            short_.push_back(k);
            continue;
        }
        const std::string start = needle.substr(0, 3);
        auto same_start = [&](const Prefix& prefix) { return prefix.start == start; };
        auto found = std::find_if(prefixes_.begin(), prefixes_.end(), same_start);
        if (found == prefixes_.end()) {
            Prefix prefix{start, {}, {}, {}, {}, {}};
            prefix.first_lanes.fill(start[0] | 0x20);
            prefix.second_lanes.fill(start[1] | 0x20);
            prefix.third_lanes.fill(start.size() > 2 ? start[2] | 0x20 : 0);
            prefix.any_third.fill(start.size() > 2 ? 0 : 0xFF);
            prefixes_.push_back(std::move(prefix));
            found = prefixes_.end() - 1;
        }
        found->needles.push_back(k);
    }
}

void ContentSearch::match_at(std::string_view text, std::size_t at, const Prefix& prefix,
                             std::vector<bool>& found) const {
    if (at + prefix.start.size() > text.size()) return;
    if (!folded_equal(text.data() + at, prefix.start)) return;
    for (std::uint32_t k : prefix.needles) {
        const std::string& needle = needles_[k];
        if (found[k] || at + needle.size() > text.size()) continue;
        const std::size_t skip = prefix.start.size();
        if (folded_equal(text.data() + at + skip, std::string_view(needle).substr(skip))) {
            found[k] = true;
        }
    }
}

void ContentSearch::match_each(std::string_view text, std::size_t at, std::uint32_t positions,
                               const Prefix& prefix, std::vector<bool>& found) const {
    for (; positions != 0; positions &= positions - 1) {
        match_at(text, at + static_cast<std::size_t>(__builtin_ctz(positions)), prefix, found);
    }
}

// Each position of the block whose bit is set in `positions` is tested for the start of every
// needle at once, bytes compared with their 0x20 bit set: that folds A-Z, and the few other
// bytes it lets through are turned down by match_at. `block` is `text` at `at`, or a padded
// copy of it.
template <std::size_t Width>
[[gnu::always_inline]] inline void ContentSearch::scan(std::string_view text, const char* block,
                                                       std::size_t at, std::uint32_t positions,
                                                       std::vector<bool>& found) const {
    using Lanes = typename Block<Width>::Lanes;
    const Lanes a = load<Lanes>(block) | 0x20;
    const Lanes b = load<Lanes>(block + 1) | 0x20;
    const Lanes c = load<Lanes>(block + 2) | 0x20;
    auto starts = [&](const Prefix& prefix) {
        return (Lanes)(a == load<Lanes>(prefix.first_lanes.data())) &
               (Lanes)(b == load<Lanes>(prefix.second_lanes.data())) &
               ((Lanes)(c == load<Lanes>(prefix.third_lanes.data())) |
                load<Lanes>(prefix.any_third.data()));
    };
    Lanes hits{};
    for (const Prefix& prefix : prefixes_) hits |= starts(prefix);
    if ((Block<Width>::high_bits(hits) & positions) == 0) return;
    for (const Prefix& prefix : prefixes_) {
        match_each(text, at, Block<Width>::high_bits(starts(prefix)) & positions, prefix, found);
    }
}

template <std::size_t Width>
[[gnu::always_inline]] inline bool ContentSearch::find_in_ascii_by(
    std::string_view text, std::vector<bool>& found) const {
    using Lanes = typename Block<Width>::Lanes;
    const std::size_t size = text.size();
    Lanes high{};
    if (size >= Width + 2) {
        std::size_t at = 0;
        for (; at + Width + 2 <= size; at += Width) {
            high |= load<Lanes>(text.data() + at);
            scan<Width>(text, text.data() + at, at, all_lanes(Width), found);
        }
        // The last positions but one, from a block that ends with the text, less those it
        // shares with the block before; then the last but one, where only a two-byte needle
        // fits.
        const std::size_t last = size - Width - 2;
        high |= load<Lanes>(text.data() + last) | load<Lanes>(text.data() + size - Width);
        scan<Width>(text, text.data() + last, last, all_lanes(Width) & ~all_lanes(at - last),
                    found);
        for (const Prefix& prefix : prefixes_) {
            if (prefix.start.size() == 2) match_at(text, size - 2, prefix, found);
        }
    } else if (size > 0) {
        // From a copy padded with zeros; match_at keeps a needle within the text.
        char padded[2 * Width] = {};
        std::memcpy(padded, text.data(), size);
        high = load<Lanes>(padded) | load<Lanes>(padded + Width);
        if (size >= 2) scan<Width>(text, padded, 0, all_lanes(size - 1), found);
    }
    if (Block<Width>::high_bits(high) != 0) return false;
    for (std::uint32_t k : short_) {
        const std::string& needle = needles_[k];
        found[k] = needle.empty() || folded_has(text, static_cast<unsigned char>(needle[0]));
    }
    return true;
}

bool ContentSearch::find_in_ascii(std::string_view text, std::vector<bool>& found) const {
    if (needles_.empty()) return true;
#if defined(__x86_64__)
    static const bool wide = __builtin_cpu_supports("avx2");
    if (wide) return find_in_ascii_wide(text, found);
#endif
    return find_in_ascii_by<16>(text, found);
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] bool ContentSearch::find_in_ascii_wide(std::string_view text,
                                                               std::vector<bool>& found) const {
    return find_in_ascii_by<32>(text, found);
}
#endif

void ContentSearch::find(const Messages& messages, std::size_t i, std::vector<bool>& found) const {
    const std::string_view content = messages.content(i);
    found.assign(needles_.size(), false);
    if (find_in_ascii(content, found)) return;
    const std::string_view lowered = messages.content_lower(i);
    for (std::size_t k = 0; k < needles_.size(); ++k) found[k] = contains(lowered, needles_[k]);
}

bool ContentSearch::any(const Messages& messages, std::size_t i, std::vector<bool>& found) const {
    find(messages, i, found);
    return std::find(found.begin(), found.end(), true) != found.end();
}

void ContentSearch::prefetch(const Messages& messages, std::size_t i) {
    if (i >= messages.size()) return;
    const std::string_view content = messages[i].content().text();
    for (std::size_t at = 0; at < content.size(); at += 64) __builtin_prefetch(content.data() + at);
}

}  // namespace kit
