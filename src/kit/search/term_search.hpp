// Lower-cased terms (markers, milestones, keywords, private values) looked for in texts: what
// `term in text.lower()` answers, found by the substring engine (kit/search/substring.hpp)
// without Python. An ASCII text is not lower-cased into a copy: str.lower() maps only its A-Z
// there, so it is searched with its letters folded. A text with other characters is searched in
// its lower-cased form.
// TermSearch looks for many terms in one pass; LowerText tests one term at a time. Both over
// message contents: kit/store/content_search.hpp; a list parameter of terms: TermList
// (kit/bind/terms.hpp).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kit/export.hpp"
#include "kit/search/substring.hpp"

namespace kit KIT_EXPORT {

// A text as its str.lower() form is searched, one term at a time.
class LowerText {
  public:
    // Text already lower-cased.
    static LowerText lowered(std::string_view lowered_text) {
        return LowerText(lowered_text, Case::Exact);
    }
    // ASCII text, lower-cased while it is searched.
    static LowerText ascii(std::string_view ascii_text) {
        return LowerText(ascii_text, Case::Folded);
    }

    // Whether `lowered_term` (lower-cased already; "" is found everywhere) occurs.
    bool contains(std::string_view lowered_term) const {
        return kit::contains(text_, lowered_term, case_);
    }
    std::string_view text() const { return text_; }
    Case how() const { return case_; }

  private:
    LowerText(std::string_view text, Case how) : text_(text), case_(how) {}
    std::string_view text_;
    Case case_;
};

// Terms looked for in lower-cased texts. A search changes nothing in it, so walks on several
// threads at once may share one.
class TermSearch {
  public:
    static constexpr std::size_t npos = TermSet::npos;
    // One flag per term, set once the term is found.
    using Found = TermSet::Found;

    // `terms` already lower-cased (lower_text), in the order they are tested.
    explicit TermSearch(std::vector<std::string> terms);

    std::size_t size() const { return set_.size(); }
    const std::string& term(std::size_t k) const { return set_.term(k); }
    // Length in bytes of the longest term.
    std::size_t longest() const { return longest_; }

    // Sets the flag of every term not yet found that `text` contains.
    void mark(const LowerText& text, Found& found) const {
        set_.mark(text.text(), text.how(), found);
    }
    // Sets the flag of every term not yet found that `text` contains; `text` is ASCII or
    // lower-cased already (only A-Z is folded).
    void mark_lowered(std::string_view text, Found& found) const {
        set_.mark(text, Case::Folded, found);
    }
    // The first term, in order, that `text` contains; npos when none does.
    std::size_t first_in(const LowerText& text) const {
        return set_.first_in(text.text(), text.how());
    }

  private:
    TermSet set_;
    std::size_t longest_ = 0;
};

}  // namespace kit KIT_EXPORT
