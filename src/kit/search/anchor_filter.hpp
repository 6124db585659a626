// Where in a text any of up to eight anchors may start: an anchor is the first one to three bytes
// of a lower-cased search term, and a text's A-Z count as a-z. Thirty-two positions are tested at
// once by nibble lookups (AVX2), whatever the number of anchors, where the processor has them;
// TermSearch uses it there and its portable scan elsewhere. A filter: every position where an
// anchor starts is reported, with a few where none does, which the caller's verification turns
// down.
#pragma once

#include <cstddef>
#include <string_view>

#include "kit/export.hpp"

namespace kit KIT_EXPORT {

class AnchorFilter {
  public:
    static constexpr std::size_t kMaxAnchors = 8;
    // A call stops reporting once it has this many positions or more...
    static constexpr std::size_t kBatch = 64;
    // ...and reports at most this many.
    static constexpr std::size_t kCapacity = kBatch + 64;

    // Whether this processor runs the filter.
    static bool available();

    // Adds an anchor of one to three bytes as number `slot` (below kMaxAnchors).
    void add(std::string_view anchor, std::size_t slot);

    // Writes to `out` (room for kCapacity) the positions from `next` on where an anchor may
    // start, in increasing order, and moves `next` past the positions filtered; returns how many
    // it wrote. The text is filtered to its end once next == text.size(). Only where
    // available().
    std::size_t candidates(std::string_view text, std::size_t& next, std::size_t* out) const;

  private:
    // Per anchor byte (first, second, third): a bit per anchor, looked up by a byte's low and
    // high nibble; the sixteen entries twice over, once per half of a 32-byte register.
    alignas(32) unsigned char low_[3][32] = {};
    alignas(32) unsigned char high_[3][32] = {};
    bool short_ = false;  // an anchor has fewer than three bytes
};

}  // namespace kit KIT_EXPORT
