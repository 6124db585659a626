/*
 * Packs texts into chunks of 64 KiB, where each stored text is a StoredText header followed
 * directly by its bytes. store_content returns that header together with a shared_ptr that keeps
 * its chunk alive. Each thread fills its own current chunk, and large texts get a chunk of their
 * own. derive works out a text's codepoint length and lowercase form lazily, once. When lowering
 * changes nothing, the lowered form reuses the original bytes; otherwise it goes into the chunk's
 * lowered block, or into a separate buffer when it grows.
 */
#include "kit/store/stored_text.hpp"

#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <type_traits>

#include "kit/search/unicode.hpp"

namespace kit {

namespace {

// Chunks are freed without running destructors of what they hold, and their bytes come from
// plain new, aligned enough for a StoredText.
static_assert(std::is_trivially_destructible_v<StoredText>);
static_assert(alignof(StoredText) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

constexpr std::size_t kAlignment = alignof(StoredText);
constexpr std::size_t kChunkSize = std::size_t{64} << 10;

// Rounds up to a multiple of kAlignment, which is a power of two like every alignof; with an
// alignment of 8, 13 becomes 16.
std::size_t aligned(std::size_t size) {
    return (size + kAlignment - 1) & ~(kAlignment - 1);
}

}  // namespace

void StoredText::derive() const {
    std::uint8_t expected = kPending;
    // Only one thread wins the step from pending to deriving. The release store of kDerived below
    // publishes length_, lower_size_ and lower_ to the acquire loads of the threads waiting here.
    if (!state_.compare_exchange_strong(expected, kDeriving, std::memory_order_acquire)) {
        // Another thread derives it now.
        while (state_.load(std::memory_order_acquire) != kDerived) std::this_thread::yield();
        return;
    }
    const std::string_view original = text();
    const Letters letters = letters_of(original);
    if (letters.ascii) {
        // ASCII has one byte per codepoint, and lowering ASCII keeps the size.
        length_ = size_;
        lower_size_ = size_;
        if (!letters.upper) {
            // There is nothing to lower, so the lowered form shares the original bytes and uses no
            // space.
            lower_ = original.data();
        } else {
            char* place = chunk_->lowered_place(*this, size_);
            lower_ascii_into(original, place);
            lower_ = place;
        }
    } else {
        length_ = codepoints(original);
        const std::string lowered = lower_text(original);
        lower_size_ = lowered.size();
        if (lowered == original) {
            lower_ = original.data();
        } else {
            char* place = chunk_->lowered_place(*this, lowered.size());
            std::memcpy(place, lowered.data(), lowered.size());
            lower_ = place;
        }
    }
    state_.store(kDerived, std::memory_order_release);
}

TextChunk::TextChunk(std::size_t capacity) : bytes_(new char[capacity]), capacity_(capacity) {}

TextChunk::~TextChunk() {
    delete[] lowered_.load(std::memory_order_relaxed);
}

std::size_t TextChunk::standard_size() {
    return kChunkSize;
}

std::size_t TextChunk::footprint(std::size_t size) {
    // This is the worst case: up to kAlignment - 1 padding bytes before the header, then the
    // header and the text. store_content checks has_room against this figure before calling
    // add_content.
    return kAlignment - 1 + sizeof(StoredText) + size;
}

const StoredText& TextChunk::add_content(std::string_view text) {
    // Only the header needs alignment; the text placed after it does not.
    used_ = aligned(used_);
    char* place = bytes_.get() + used_;
    std::memcpy(place + sizeof(StoredText), text.data(), text.size());
    auto* stored = new (place) StoredText(*this, text.size(), letters_of(text).ascii);
    used_ += sizeof(StoredText) + text.size();
    return *stored;
}

std::string_view TextChunk::add_text(std::string_view text) {
    // The bytes are appended unaligned and without a header.
    char* place = bytes_.get() + used_;
    std::memcpy(place, text.data(), text.size());
    used_ += text.size();
    return std::string_view(place, text.size());
}

char* TextChunk::lowered_place(const StoredText& stored, std::size_t size) {
    // Unicode lowering can make a text longer, and such a form would break the block's
    // no-longer-than-the-text budget. It therefore gets a buffer of its own in longer_, guarded by
    // the mutex because several threads may derive at once.
    if (size > stored.size_) {
        std::lock_guard<std::mutex> lock(longer_mutex_);
        return longer_.emplace_back(new char[size]).get();
    }
    char* block = lowered_.load(std::memory_order_acquire);
    if (block == nullptr) {
        char* fresh = new char[capacity_];
        // Two threads may race to create the block; the loser frees its own copy and uses the
        // winner's.
        if (lowered_.compare_exchange_strong(block, fresh, std::memory_order_acq_rel)) {
            block = fresh;
        } else {
            delete[] fresh;
        }
    }
    // Each text is lowered once and its lowered form here is no longer than the text, so the
    // block, as large as the chunk, never runs out; filled in order, it is only touched where
    // written.
    return block + lowered_used_.fetch_add(size, std::memory_order_relaxed);
}

std::pair<const StoredText*, std::shared_ptr<const TextChunk>> store_content(
    std::string_view text) {
    thread_local std::shared_ptr<TextChunk> current;
    const std::size_t needed = TextChunk::footprint(text.size());
    // A text whose footprint exceeds a quarter of a chunk (16 KiB) gets a chunk sized exactly to
    // it, so current stays free for small texts.
    if (needed > kChunkSize / 4) {
        auto own = std::make_shared<TextChunk>(needed);
        return {&own->add_content(text), own};
    }
    // A full chunk leaves current but lives on through the shared_ptrs already handed out for its
    // texts.
    if (!current || !current->has_room(needed)) current = std::make_shared<TextChunk>(kChunkSize);
    return {&current->add_content(text), current};
}

}  // namespace kit
