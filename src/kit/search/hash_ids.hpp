// Ids, in order of first sight, for distinct items known by a 64-bit hash: a flat table probed
// in place, small enough to stay in the cache where a node per item would not. Items whose
// hashes match are told apart by the caller. No Python here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "kit/export.hpp"

namespace kit KIT_EXPORT {

// A 64-bit hash of `bytes` for HashIds: four independent lanes over 32 bytes at a time, so the
// multiplications overlap where one chain would wait on each.
std::uint64_t hash_bytes(std::string_view bytes);

class HashIds {
  public:
    // The id of the item hashed `hash`: the first id seen with that hash for which `same(id)`
    // is true, else a new id (size() before the call).
    template <class Same>
    std::size_t id_of(std::uint64_t hash, Same&& same) {
        std::size_t at = home(hash);
        for (; slots_[at].id_after != 0; at = (at + 1) & (slots_.size() - 1)) {
            const std::size_t id = slots_[at].id_after - 1;
            if (slots_[at].hash == hash && same(id)) return id;
        }
        slots_[at] = Slot{hash, ++count_};
        if (10 * count_ > 7 * slots_.size()) grow();
        return count_ - 1;
    }

    std::size_t size() const { return count_; }

  private:
    struct Slot {
        std::uint64_t hash = 0;
        std::size_t id_after = 0;  // the id plus one; 0 for a free slot
    };

    std::size_t home(std::uint64_t hash) const { return hash & (slots_.size() - 1); }

    void grow() {
        std::vector<Slot> old(2 * slots_.size());
        old.swap(slots_);
        for (const Slot& slot : old) {
            if (slot.id_after == 0) continue;
            std::size_t at = home(slot.hash);
            while (slots_[at].id_after != 0) at = (at + 1) & (slots_.size() - 1);
            slots_[at] = slot;
        }
    }

    std::vector<Slot> slots_ = std::vector<Slot>(1024);  // a power of two
    std::size_t count_ = 0;
};

}  // namespace kit KIT_EXPORT
