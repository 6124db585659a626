// Searching a few lower-cased needles in message contents as lower-cased by str.lower, the way
// kit::contains(messages.content_lower(i), needle) answers for each needle, without lower-casing
// an ASCII content: there str.lower maps A-Z alone, so the content is folded as it is compared,
// a block of bytes at a time, and every needle is looked for in the same pass. Any other content is
// searched in its lower-cased form (computed once per trace). Safe with the GIL released.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kit/views.hpp"

namespace kit {

class ContentSearch {
  public:
    // `needles` already lower-cased (kit::lower_text).
    explicit ContentSearch(std::vector<std::string> needles);

    // found[k] (resized to size()) tells whether needle k occurs in the content of message i
    // lower-cased. Raises as messages.content(i) does for a content that is not text.
    void find(const Messages& messages, std::size_t i, std::vector<bool>& found) const;
    // Whether any needle occurs there.
    bool any(const Messages& messages, std::size_t i, std::vector<bool>& found) const;

    // Starts loading the content of message i into the cache, for a walk that searches it a few
    // messages later: contents lie apart in memory, and waiting for each in turn is most of the
    // cost of a search.
    static void prefetch(const Messages& messages, std::size_t i);

  private:
    static constexpr std::size_t kWidest = 32;  // bytes of the widest block compared at once

    // The needles of two bytes or more that start with the same two bytes, and the same third
    // byte when they have one. Those bytes with their 0x20 bit set, in every lane of a block, to
    // compare blocks with; for two-byte needles every third byte is let through (`any_third`).
    struct Prefix {
        std::string start;  // two or three bytes
        std::array<unsigned char, kWidest> first_lanes;
        std::array<unsigned char, kWidest> second_lanes;
        std::array<unsigned char, kWidest> third_lanes;
        std::array<unsigned char, kWidest> any_third;
        std::vector<std::uint32_t> needles;
    };

    // Whether `text` is ASCII; if so, found[] is filled for it. In blocks of 32 bytes where the
    // processor has AVX2 (find_in_ascii_wide, x86-64 only), else of 16.
    bool find_in_ascii(std::string_view text, std::vector<bool>& found) const;
    bool find_in_ascii_wide(std::string_view text, std::vector<bool>& found) const;
    template <std::size_t Width>
    bool find_in_ascii_by(std::string_view text, std::vector<bool>& found) const;
    template <std::size_t Width>
    void scan(std::string_view text, const char* block, std::size_t at, std::uint32_t positions,
              std::vector<bool>& found) const;
    void match_each(std::string_view text, std::size_t at, std::uint32_t positions,
                    const Prefix& prefix, std::vector<bool>& found) const;
    void match_at(std::string_view text, std::size_t at, const Prefix& prefix,
                  std::vector<bool>& found) const;

    std::vector<std::string> needles_;
    std::vector<Prefix> prefixes_;
    std::vector<std::uint32_t> short_;  // needles of fewer than two bytes
};

}  // namespace kit
