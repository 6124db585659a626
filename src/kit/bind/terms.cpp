/*
 * LoweredTerms copies the references from a Python list and lower-cases each item only when a
 * match first reaches it, caching the result. A non-text item therefore raises TypeError only at
 * that point. lower_text_terms fills the cache ahead of time so later matching needs no Python.
 * TermList lower-cases items in order up to the first non-text one for its TermSearch, and
 * raise_item_error goes back to that item to raise its error.
 */
#include "kit/bind/terms.hpp"

#include <stdexcept>

#include "kit/bind/errors.hpp"
#include "kit/bind/python_thread.hpp"
#include "kit/bind/text.hpp"

namespace kit {

LoweredTerms::LoweredTerms(nb::handle terms, std::string what) : what_(std::move(what)) {
    // Exact check: a list subclass is refused too.
    if (!PyList_CheckExact(terms.ptr())) {
        throw type_error(what_ + " must be a list, got " + kit::type_name(terms));
    }
    const Py_ssize_t count = PyList_GET_SIZE(terms.ptr());
    items_.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        // borrow adds a reference, so each item outlives any later change to the list.
        items_.push_back(nb::borrow<nb::object>(PyList_GET_ITEM(terms.ptr(), i)));
    }
    lowered_.resize(items_.size());
}

const std::string& LoweredTerms::lowered(std::size_t index) {
    std::optional<std::string>& slot = lowered_[index];
    if (!slot) {
        // The GIL is taken only on a cache miss; a slot already filled is read without Python.
        TakeGil gil;
        // The message names the index, e.g. "parameter 'keywords'[2] must be text, got int".
        require_text(items_[index], what_ + "[" + std::to_string(index) + "]");
        slot = lower(items_[index]);
    }
    return *slot;
}

bool LoweredTerms::lower_text_terms() {
    bool all_text = true;
    for (std::size_t i = 0; i < items_.size(); ++i) {
        if (is_text(items_[i])) {
            // The result is discarded; the call only fills the cache.
            lowered(i);
        } else {
            all_text = false;
        }
    }
    return all_text;
}

std::size_t LoweredTerms::first_found(std::string_view lowered_text) {
    for (std::size_t i = 0; i < items_.size(); ++i) {
        if (found_in(i, lowered_text)) return i;
    }
    return npos;
}

bool LoweredTerms::found_in(std::size_t index, std::string_view lowered_text) {
    return contains(lowered_text, lowered(index), Case::Exact);
}

std::size_t LoweredTerms::first_found(const LowerText& text) {
    for (std::size_t i = 0; i < items_.size(); ++i) {
        if (found_in(i, text)) return i;
    }
    return npos;
}

bool LoweredTerms::found_in(std::size_t index, const LowerText& text) {
    return text.contains(lowered(index));
}

TermList::TermList(nb::handle list, std::string what) : terms_(list, std::move(what)) {
    std::vector<std::string> lowered;
    // Stops at the first non-text item: ["a", 3, "b"] gives searchable() == 1, and "b" is never
    // lowered here.
    while (lowered.size() < terms_.size() && is_text(terms_.item(lowered.size()))) {
        lowered.push_back(terms_.lowered(lowered.size()));
    }
    search_.emplace(std::move(lowered));
}

void TermList::raise_item_error() const {
    TakeGil gil;
    // searchable() is the index of the first non-text item, so lowered() throws its TypeError from
    // require_text.
    terms_.lowered(searchable());
    throw std::logic_error("TermList: an item that is text was taken for one that is not");
}

}  // namespace kit
