#include "kit/store/content_search.hpp"

#include <algorithm>
#include <string_view>

namespace kit {

LowerText lower_content(const Messages& messages, std::size_t i) {
    const std::string_view text = messages.content(i);
    if (messages.content_ascii(i)) return LowerText::ascii(text);
    return LowerText::lowered(messages.content_lower(i));
}

void mark_terms(const TermSearch& search, const Messages& messages, std::size_t i,
                TermSearch::Found& found) {
    const std::string_view content = messages.content(i);
    // Folding A-Z is all str.lower() does to ASCII text; other text is searched lower-cased.
    search.mark_lowered(messages.content_ascii(i) ? content : messages.content_lower(i), found);
}

void find_terms(const TermSearch& search, const Messages& messages, std::size_t i,
                TermSearch::Found& found) {
    found.assign(search.size(), 0);
    mark_terms(search, messages, i, found);
}

bool any_term(const TermSearch& search, const Messages& messages, std::size_t i,
              TermSearch::Found& found) {
    find_terms(search, messages, i, found);
    return std::find(found.begin(), found.end(), 1) != found.end();
}

std::size_t first_term(const TermSearch& search, const Messages& messages, std::size_t i) {
    // Flags of each thread's own: a walk may search on several threads at once.
    thread_local TermSearch::Found found;
    found.assign(search.size(), 0);
    mark_terms(search, messages, i, found);
    const auto first = std::find(found.begin(), found.end(), 1);
    return first == found.end() ? TermSearch::npos
                                : static_cast<std::size_t>(first - found.begin());
}

}  // namespace kit
