// Lower-cased terms (markers, milestones, keywords, private values) looked for in texts: what
// `term in text.lower()` answers, found without Python. An ASCII text is not lower-cased into a
// copy: str.lower() maps only its A-Z there, so it is scanned as it is, with its letters compared
// case-blind. A text with other characters is searched in its lower-cased form. Positions where a
// term may start are found many at a time (AnchorFilter where the processor has AVX2, else
// sixteen-byte compares), then verified.
// TermSearch looks for many terms in one pass; LowerText tests one term at a time. Both over
// message contents: kit/store/content_search.hpp; a list parameter of terms: TermList
// (kit/bind/terms.hpp).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kit/export.hpp"
#include "kit/search/anchor_filter.hpp"

namespace kit KIT_EXPORT {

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

// Terms looked for in lower-cased texts. A search changes nothing in it, so walks on several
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

    // Sets the flag of every term not yet found that `text` contains; `text` is ASCII or
    // lower-cased already (only A-Z is folded).
    void mark_lowered(std::string_view text, Found& found) const;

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

}  // namespace kit KIT_EXPORT
