// A list of text terms matched as case-insensitive substrings (keywords, forbidden actions,
// patterns). Each term is lower-cased once, when a match first reaches it (or all at once, for a
// match run without the GIL), and a term that is not text raises only when a match first reaches
// it, as a plain loop over the list would.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>


namespace kit {
namespace py = pybind11;

class LowerText;  // kit/term_search.hpp

class LoweredTerms {
  public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    // `terms` must be exactly a list; `what` names it in errors, e.g. "parameter 'keywords'".
    // The items are copied, so later changes to the list do not reach the matcher.
    LoweredTerms(py::handle terms, std::string what);

    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }

    // The term as written.
    const py::object& item(std::size_t index) const { return items_[index]; }
    // The term lower-cased; TypeError naming the item unless it is text.
    const std::string& lowered(std::size_t index);
    // Lower-cases every text term now, so that matching needs no Python and may run with the
    // GIL released (a term that is not text takes the GIL back to raise). True when every term
    // is text.
    bool lower_text_terms();

    bool found_in(std::size_t index, std::string_view lowered_text);
    // The first term, in list order, found in `lowered_text`; npos when none is.
    std::size_t first_found(std::string_view lowered_text);
    // The same in a text searched as lower-cased (kit/term_search.hpp).
    bool found_in(std::size_t index, const LowerText& text);
    std::size_t first_found(const LowerText& text);

  private:
    std::vector<py::object> items_;
    std::vector<std::optional<std::string>> lowered_;
    std::string what_;
};

}  // namespace kit
