// Lists of text terms read from a parameter and matched as case-insensitive substrings
// (keywords, forbidden actions, patterns, markers). A term that is not text raises only when a
// match first reaches it, as a plain loop over the list would.
// LoweredTerms lower-cases each term once, when a match first reaches it (or all at once, for a
// match run without the GIL); TermList lower-cases them up front for one TermSearch.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/export.hpp"
#include "kit/search/term_search.hpp"

namespace kit KIT_EXPORT {
namespace nb = nanobind;

class LoweredTerms {
  public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    // `terms` must be exactly a list; `what` names it in errors, e.g. "parameter 'keywords'".
    // The items are copied, so later changes to the list do not reach the matcher.
    LoweredTerms(nb::handle terms, std::string what);

    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }

    // The term as written.
    const nb::object& item(std::size_t index) const { return items_[index]; }
    // The term lower-cased; TypeError naming the item unless it is text.
    const std::string& lowered(std::size_t index);
    // Lower-cases every text term now, so that matching needs no Python and may run with the
    // GIL released (a term that is not text takes the GIL back to raise). True when every term
    // is text.
    bool lower_text_terms();

    bool found_in(std::size_t index, std::string_view lowered_text);
    // The first term, in list order, found in `lowered_text`; npos when none is.
    std::size_t first_found(std::string_view lowered_text);
    // The same in a text searched as lower-cased.
    bool found_in(std::size_t index, const LowerText& text);
    std::size_t first_found(const LowerText& text);

  private:
    std::vector<nb::object> items_;
    std::vector<std::optional<std::string>> lowered_;
    std::string what_;
};

// A list parameter of terms, searched natively: its items are lower-cased up front, up to the
// first that is not text, which raises its TypeError only when a search reaches it, as a loop
// testing the items in order would.
class TermList {
  public:
    // `list` must be exactly a list; `what` names it in errors, e.g. "parameter 'markers'".
    TermList(nb::handle list, std::string what);

    std::size_t size() const { return terms_.size(); }
    // The items before the first that is not text, which `search()` looks for.
    std::size_t searchable() const { return search_->size(); }
    bool all_searchable() const { return searchable() == size(); }
    const TermSearch& search() const { return *search_; }
    // The item as written.
    const nb::object& item(std::size_t k) const { return terms_.item(k); }

    // Raises the TypeError of the first item that is not text (the GIL is taken here).
    [[noreturn]] void raise_item_error() const;

  private:
    mutable LoweredTerms terms_;
    std::optional<TermSearch> search_;
};

}  // namespace kit KIT_EXPORT
