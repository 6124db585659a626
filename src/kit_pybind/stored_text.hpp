// Message contents held natively, one after another in chunks, so that a walk over the messages
// of a trace reads their texts in order from a few blocks of memory. Each content carries the
// forms checks derive from it (lower-cased, length in code points), computed once, by the first
// check that asks, and safe to ask for with the GIL released and from several threads at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace kit {

class TextChunk;

// One content as stored in a chunk; its UTF-8 bytes follow it.
class StoredText {
  public:
    StoredText(const StoredText&) = delete;
    StoredText& operator=(const StoredText&) = delete;

    std::string_view text() const {
        return std::string_view(reinterpret_cast<const char*>(this + 1), size_);
    }
    // The stored text whose text() starts at `text`.
    static const StoredText& holding(const char* text) {
        return reinterpret_cast<const StoredText*>(text)[-1];
    }
    // str.lower() of the text.
    std::string_view lower() const {
        if (state_.load(std::memory_order_acquire) != kDerived) derive();
        return std::string_view(lower_, lower_size_);
    }
    // Whether the text is all ASCII, whose str.lower() only maps A-Z (known from the start).
    bool ascii() const { return ascii_; }
    // The number of code points.
    std::size_t length() const {
        if (state_.load(std::memory_order_acquire) != kDerived) derive();
        return length_;
    }

  private:
    friend class TextChunk;
    static constexpr std::uint8_t kPending = 0;
    static constexpr std::uint8_t kDeriving = 1;
    static constexpr std::uint8_t kDerived = 2;

    StoredText(TextChunk& chunk, std::size_t size, bool ascii)
        : chunk_(&chunk), size_(size), ascii_(ascii) {}
    void derive() const;

    TextChunk* chunk_;
    mutable const char* lower_ = nullptr;
    std::size_t size_;
    mutable std::size_t length_ = 0;
    mutable std::size_t lower_size_ = 0;
    mutable std::atomic<std::uint8_t> state_ = kPending;
    bool ascii_;
};

// A block of stored texts. Texts are only appended (under the GIL), never moved; lowered forms go
// to a second block of the same size, made when a text first needs one, or apart when a lowered
// text is longer than its text.
class TextChunk {
  public:
    explicit TextChunk(std::size_t capacity);
    TextChunk(const TextChunk&) = delete;
    TextChunk& operator=(const TextChunk&) = delete;
    ~TextChunk();

    // The capacity of an ordinary chunk; a text too large for one gets a chunk of its own.
    static std::size_t standard_size();
    // Bytes a content of `size` bytes takes at most, and whether that many are still free.
    static std::size_t footprint(std::size_t size);
    bool has_room(std::size_t bytes) const { return capacity_ - used_ >= bytes; }

    // Append a content (footprint(text.size()) bytes must be free).
    const StoredText& add_content(std::string_view text);
    // Append plain bytes (text.size() bytes must be free).
    std::string_view add_text(std::string_view text);

  private:
    friend class StoredText;
    // Where `size` bytes of the lowered form of `stored` go, kept as long as the chunk.
    char* lowered_place(const StoredText& stored, std::size_t size);

    std::unique_ptr<char[]> bytes_;
    std::size_t capacity_;
    std::size_t used_ = 0;
    std::atomic<char*> lowered_ = nullptr;
    std::atomic<std::size_t> lowered_used_ = 0;
    std::mutex longer_mutex_;
    std::vector<std::unique_ptr<char[]>> longer_;
};

// Contents stored one at a time, for events made from Python: each thread fills a chunk of its
// own, and every content keeps its chunk alive.
std::pair<const StoredText*, std::shared_ptr<const TextChunk>> store_content(std::string_view text);

}  // namespace kit
