// Terms looked for in message contents (kit/search/term_search.hpp over kit::Messages): what
// `term in content.lower()` answers, found without the GIL. An ASCII content (the trace knows
// which are) is scanned as it is, with A-Z read as a-z; any other is searched in its lower-cased
// form (Messages::content_lower, made once per trace). Each raises the content's TypeError (see
// Messages::content) when it is not text. Safe with the GIL released.
#pragma once

#include <cstddef>

#include "kit/export.hpp"
#include "kit/search/term_search.hpp"
#include "kit/store/views.hpp"

namespace kit KIT_EXPORT {

// The content of message `i` as its lower-cased form is searched.
LowerText lower_content(const Messages& messages, std::size_t i);

// Sets the flag of every term of `search` not yet found that the content of message i contains.
void mark_terms(const TermSearch& search, const Messages& messages, std::size_t i,
                TermSearch::Found& found);
// The flags of the terms that the content of message i contains, all others cleared; and
// whether any is set.
void find_terms(const TermSearch& search, const Messages& messages, std::size_t i,
                TermSearch::Found& found);
bool any_term(const TermSearch& search, const Messages& messages, std::size_t i,
              TermSearch::Found& found);
// The first term, in order, that the content of message i contains; TermSearch::npos when none
// does.
std::size_t first_term(const TermSearch& search, const Messages& messages, std::size_t i);

}  // namespace kit KIT_EXPORT
