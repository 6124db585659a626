/*
 * Builds a TermSearch over a TermSet, recording the byte length of its longest term.
 */
#include "kit/search/term_search.hpp"

#include <algorithm>

namespace kit {

TermSearch::TermSearch(std::vector<std::string> terms) : set_(std::move(terms)) {
    for (std::size_t k = 0; k < set_.size(); ++k) longest_ = std::max(longest_, term(k).size());
}

}  // namespace kit
