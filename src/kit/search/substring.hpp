// The one substring engine: whether terms occur in a text, byte for byte or with the text's A-Z
// read as a-z (all that str.lower() changes in ASCII text). A filter finds the positions where a
// term may start, by the term's first bytes; each is then compared whole. The filter has two
// paths, both built on every platform and giving the same answers: the vector path tests sixteen
// positions at a time (GCC's vector extension, which the compiler maps to the processor's vector
// unit), the portable path one position at a time. No Python here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kit/export.hpp"

namespace kit KIT_EXPORT {

// How the letters of a text meet those of a term.
enum class Case {
    Exact,   // byte for byte
    Folded,  // A-Z of the text read as a-z; the term holds no A-Z
};

enum class SearchPath { Vector, Portable };

// The vector path, unless KORVALE_PORTABLE_SEARCH is set (to anything): then the portable one
// serves every search of the process, so that the tests judge it through every checker too. On
// a processor that cannot run the vector filter of TermSet (an x86 one without SSSE3, whose byte
// shuffle it looks anchors up with), the portable path, and a TermSet takes it whatever is asked.
SearchPath default_search_path();
// Whether this processor runs the vector filter of TermSet.
bool vector_path_available();

// Whether `term` occurs in `text`; "" occurs in every text. On the vector path one term is
// filtered by its first and last bytes, and exact text is left to the C library's memmem.
bool contains(std::string_view text, std::string_view term, Case how,
              SearchPath path = default_search_path());

// Where the filter looks for terms: up to kMost anchors, each the first one to three bytes of a
// term with bit 0x20 set, so that the filter is blind to case and comparing the whole term
// settles it.
struct Anchors {
    static constexpr std::size_t kMost = 8;
    static constexpr std::size_t kBytes = 3;
    using Lanes = unsigned char __attribute__((vector_size(16)));

    std::size_t count = 0;
    unsigned char bytes[kMost][kBytes] = {};
    std::size_t sizes[kMost] = {};
    bool short_anchors = false;  // one is shorter than three bytes
    // The same for the vector path, which compares a few anchors directly and looks many up.
    // To compare: each byte in every lane, and all ones past the end of an anchor shorter than
    // three bytes, where any byte will do.
    static constexpr std::size_t kCompared = 3;
    Lanes lanes[kBytes][kCompared];
    Lanes any[kBytes][kCompared];
    // To look up: two tables per byte of an anchor, indexed by the low and the high half of a
    // text's byte: bit k of an entry is set where anchor k's byte has that half (with or without
    // bit 0x20), and in every entry past the end of an anchor shorter than three bytes. Two
    // lookups per byte test all anchors at once, however many there are.
    Lanes low[kBytes] = {};
    Lanes high[kBytes] = {};

    // Whether the anchor of `term` (not empty) is among them.
    bool holds(std::string_view term) const;
    // Adds the anchor of `term` (not empty); there must be room.
    void add(std::string_view term);
    bool full() const { return count == kMost; }
};

// Terms looked for in texts together, one filter pass per eight distinct anchors. A search
// changes nothing in it, so threads may share one.
class TermSet {
  public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    // One flag per term, set once the term is found.
    using Found = std::vector<char>;

    explicit TermSet(std::vector<std::string> terms, SearchPath path = default_search_path());

    std::size_t size() const { return terms_.size(); }
    const std::string& term(std::size_t k) const { return terms_[k]; }

    // Sets the flag of every term not yet found that `text` contains; `found` holds size() flags.
    void mark(std::string_view text, Case how, Found& found) const;
    // The first term, in order, that `text` contains; npos when none does.
    std::size_t first_in(std::string_view text, Case how) const;

  private:
    // Anchors filtered in one pass over a text, and the terms that start with them.
    struct Pass {
        Anchors anchors;
        std::vector<std::size_t> terms;  // positions in terms_
    };

    void add_to_pass(std::size_t k);
    // mark() over size() flags from `found`.
    void mark(std::string_view text, Case how, char* found) const;

    std::vector<std::string> terms_;
    std::vector<Pass> passes_;
    std::vector<std::size_t> empty_terms_;  // found in every text
    SearchPath path_;
};

}  // namespace kit KIT_EXPORT
