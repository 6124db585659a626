/*
 * Implements LoweredTerms. The constructor keeps a borrowed reference to each item of an exact
 * list, next to a parallel vector of empty slots that hold each item's lower-cased form once it is
 * first asked for. lowered() fills a slot under the GIL and raises a TypeError named like
 * "what[2]" for an item that is not text. lower_text_terms() fills every text slot at once.
 * found_in and first_found test the terms in list order, so an item that is not text raises only
 * when a match reaches it.
 */
#include "kit/terms.hpp"

#include "kit/term_search.hpp"
#include "kit/text.hpp"

namespace kit {

LoweredTerms::LoweredTerms(py::handle terms, std::string what) : what_(std::move(what)) {
    if (!PyList_CheckExact(terms.ptr())) {
        throw py::type_error(what_ + " must be a list, got " + type_name(terms));
    }
    const Py_ssize_t count = PyList_GET_SIZE(terms.ptr());
    items_.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        items_.push_back(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(terms.ptr(), i)));
    }
    // One empty slot per item, so an empty slot means the item has not been lowered yet.
    lowered_.resize(items_.size());
}

const std::string& LoweredTerms::lowered(std::size_t index) {
    std::optional<std::string>& slot = lowered_[index];
    if (!slot) {
        // The GIL is taken only on the first request for a slot; after that the cached string is
        // returned without touching Python.
        py::gil_scoped_acquire gil;
        require_text(items_[index], what_ + "[" + std::to_string(index) + "]");
        slot = lower(items_[index]);
    }
    return *slot;
}

bool LoweredTerms::lower_text_terms() {
    bool all_text = true;
    for (std::size_t i = 0; i < items_.size(); ++i) {
        // Items that are not text are skipped, not lowered, so their TypeError is left for the
        // match that reaches them.
        if (is_text(items_[i])) {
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
    return contains(lowered_text, lowered(index));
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

}  // namespace kit
