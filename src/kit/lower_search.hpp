// Searching a text for lower-cased terms as `term in text.lower()` does. ASCII text is not
// lower-cased first: its A-Z is folded while comparing, which on a cold trace saves writing a
// lower-cased copy of every content a check reads. Text beyond ASCII is searched in its
// lower-cased form (for a message content, the one computed once per event).
#pragma once

#include <cstddef>
#include <string_view>

#include "kit/views.hpp"

namespace kit {

// A text as its str.lower() form is searched.
class LowerText {
  public:
    // Text already lower-cased.
    static LowerText lowered(std::string_view lowered_text) {
        return LowerText(lowered_text, false);
    }
    // ASCII text, lower-cased while it is searched.
    static LowerText ascii(std::string_view ascii_text) { return LowerText(ascii_text, true); }

    // Whether `lowered_term` (lower-cased already; "" is found everywhere) occurs.
    bool contains(std::string_view lowered_term) const;

  private:
    LowerText(std::string_view text, bool fold) : text_(text), fold_(fold) {}
    std::string_view text_;
    bool fold_;  // A-Z of text_ still to be read as a-z
};

// The content of message `i` as its lower-cased form is searched; the content's TypeError (see
// Messages::content) when it is not text. Safe with the GIL released.
LowerText lower_content(const Messages& messages, std::size_t i);

// Whether `needle` occurs in ASCII `text` read with A-Z as a-z; `needle` holds no A-Z.
bool contains_folded(std::string_view text, std::string_view needle);

}  // namespace kit
