/*
 * Answers term searches over one message's content by handing TermSearch a LowerText, taken as-is
 * when the trace marks it ASCII, else its lower-cased copy; find_terms and any_term clear the
 * flags before marking, while mark_terms keeps flags already set, so it can gather terms across
 * several messages.
 */
#include "kit/store/content_search.hpp"

#include <algorithm>
#include <string_view>

namespace kit {

LowerText lower_content(const Messages& messages, std::size_t i) {
    // Folding A-Z is all str.lower() does to ASCII text; other text is searched lower-cased.
    const std::string_view text = messages.content(i);
    if (messages.content_ascii(i)) return LowerText::ascii(text);
    return LowerText::lowered(messages.content_lower(i));
}

void mark_terms(const TermSearch& search, const Messages& messages, std::size_t i,
                TermSearch::Found& found) {
    search.mark(lower_content(messages, i), found);
}

void find_terms(const TermSearch& search, const Messages& messages, std::size_t i,
                TermSearch::Found& found) {
    // Sized to the search and cleared, so flags left by an earlier message never carry over.
    found.assign(search.size(), 0);
    mark_terms(search, messages, i, found);
}

bool any_term(const TermSearch& search, const Messages& messages, std::size_t i,
              TermSearch::Found& found) {
    find_terms(search, messages, i, found);
    // With no terms, found is empty and the answer is false.
    return std::find(found.begin(), found.end(), 1) != found.end();
}

std::size_t first_term(const TermSearch& search, const Messages& messages, std::size_t i) {
    return search.first_in(lower_content(messages, i));
}

}  // namespace kit
