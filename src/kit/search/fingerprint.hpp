// The structural fingerprint of a text: trimmed, lower-cased, each run of decimal digits (of any
// script) made "<N>" and each run of white space one blank; digit and space classes are the
// interpreter's own, as its regular expressions use them. Two paths give the same fingerprint,
// chosen as the substring engine's are (kit/search/substring.hpp): the vector path takes sixteen
// plain ASCII bytes at a time, the portable path one code point at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "kit/export.hpp"
#include "kit/search/substring.hpp"

namespace kit KIT_EXPORT {

// A fingerprint, in a buffer reused from text to text (grown, never shrunk).
class Fingerprint {
  public:
    std::string_view text() const { return std::string_view(buffer_.data(), size_); }
    std::size_t length() const { return length_; }  // in code points

    // Makes the fingerprint of `text`. A-Z is lower-cased here, so ASCII text is taken as it is;
    // other text must come lower-cased already.
    void make(std::string_view text, SearchPath path = default_search_path());

  private:
    std::string buffer_;
    std::size_t size_ = 0;
    std::size_t length_ = 0;
};

}  // namespace kit KIT_EXPORT
