// Lower-cased terms (markers, milestones, keywords, private values) looked for in message
// contents: what `term in content.lower()` answers, found without the GIL. An ASCII content (the
// trace knows which are) is not lower-cased into a copy: str.lower() maps only its A-Z there, so
// it is scanned as it is, with its letters compared case-blind. A content with other characters
// is searched in its lower-cased form (Messages::content_lower, made once per trace). Positions
// where a term may start are found many at a time (AnchorFilter where the processor has AVX2,
// else sixteen-byte compares), then verified.
// TermSearch looks for many terms in one pass; LowerText tests one term at a time; TermList
// reads a list parameter of terms for a TermSearch.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/anchor_filter.hpp"
#include "kit/terms.hpp"
#include "kit/views.hpp"

namespace kit {
namespace py = pybind11;

// Whether `needle` occurs in ASCII `text` read with A-Z as a-z; `needle` holds no A-Z.
bool contains_folded(std::string_view text, std::string_view needle);

// A text as its str.lower() form is searched, one term at a time.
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

// Terms looked for in lower-cased contents. A search changes nothing in it, so walks on several
// threads at once may share one.
class TermSearch {
  public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    // One flag per term, set once the term is found.
    using Found = std::vector<char>;

    // `terms` already lower-cased (lower_text), in the order they are tested.
    explicit TermSearch(std::vector<std::string> terms);

    std::size_t size() const { return terms_.size(); }
    const std::string& term(std::size_t k) const { return terms_[k]; }
    // Length in bytes of the longest term.
    std::size_t longest() const { return longest_; }

    // Sets the flag of every term not yet found that the lower-cased content of message i
    // contains. Raises the content's TypeError (Messages::content) when it is not text.
    void mark(const Messages& messages, std::size_t i, Found& found) const;
    // The same for `text` that is ASCII or lower-cased already (only A-Z is folded).
    void mark_lowered(std::string_view text, Found& found) const;
    // The flags of the terms that the lower-cased content of message i contains, all others
    // cleared; and whether any is set.
    void find(const Messages& messages, std::size_t i, Found& found) const;
    bool any(const Messages& messages, std::size_t i, Found& found) const;
    // The first term, in order, that the lower-cased content of message i contains; npos when
    // none does.
    std::size_t first_in(const Messages& messages, std::size_t i) const;

  private:
    using Lanes = unsigned char __attribute__((vector_size(16)));
    static constexpr std::size_t kGroupSize = 8;

    // Non-empty terms scanned together, by up to eight anchors: a position is a candidate for a
    // term when its first three bytes equal the term's first three (as many as it has), bit 0x20
    // set on both sides. Terms that start alike share their anchor.
    struct Group {
        std::size_t count = 0;     // anchors
        bool short_terms = false;  // holds terms of one or two bytes
        std::string anchors[kGroupSize];
        std::vector<std::size_t> terms;  // positions in terms_
        Lanes first[kGroupSize];
        Lanes second[kGroupSize];
        Lanes third[kGroupSize];
        Lanes any_second[kGroupSize];  // all ones for a term of one byte
        Lanes any_third[kGroupSize];   // all ones for a term of one or two bytes
        AnchorFilter filter;           // the same anchors, where AnchorFilter::available()
    };

    void add_to_group(std::vector<Group>& groups, std::size_t k);
    // Marks in `found` the terms of `group` that `text` contains with A-Z folded: the portable
    // scan, unrolled for the group's N anchors, and the one through its AnchorFilter.
    template <std::size_t N, bool Short>
    void scan_group(const Group& group, std::string_view text, Found& found) const;
    void filter_group(const Group& group, std::string_view text, Found& found) const;
    // How many terms of `group` are not found yet.
    static std::size_t open_terms(const Group& group, const Found& found);
    // Marks the terms of `group` not yet found that start at `at`; true once all are found.
    bool verify_at(const Group& group, std::string_view text, std::size_t at, Found& found,
                   std::size_t& open) const;

    std::vector<std::string> terms_;
    std::vector<Group> groups_;
    std::vector<std::size_t> empty_terms_;  // found in every text
    std::size_t longest_ = 0;
    bool filtered_ = AnchorFilter::available();
};

// A list parameter of terms, searched natively: its items are lower-cased up front, up to the
// first that is not text, which raises its TypeError only when a search reaches it, as a loop
// testing the items in order would.
class TermList {
  public:
    // `list` must be exactly a list; `what` names it in errors, e.g. "parameter 'markers'".
    TermList(py::handle list, std::string what);

    std::size_t size() const { return terms_.size(); }
    // The items before the first that is not text, which `search()` looks for.
    std::size_t searchable() const { return search_->size(); }
    bool all_searchable() const { return searchable() == size(); }
    const TermSearch& search() const { return *search_; }
    // The item as written.
    const py::object& item(std::size_t k) const { return terms_.item(k); }

    // Raises the TypeError of the first item that is not text (the GIL is taken here).
    [[noreturn]] void raise_item_error() const;

  private:
    mutable LoweredTerms terms_;
    std::optional<TermSearch> search_;
};

}  // namespace kit
