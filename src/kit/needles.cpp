#include "kit/needles.hpp"

#include "kit/text.hpp"

namespace kit {

// The list is copied, so that code run while matching (a mapping's get(), a name's __eq__)
// cannot change it under the positions held here.
Needles::Needles(py::object items, std::string what) : what_(std::move(what)) {
    if (items.is_none()) return;
    items_ = py::reinterpret_steal<py::object>(PySequence_List(items.ptr()));
    if (!items_) throw py::error_already_set();
}

Py_ssize_t Needles::size() const {
    if (!items_) throw py::type_error(what_ + " is None; a list is needed here");
    return PyList_GET_SIZE(items_.ptr());
}

py::object Needles::item(Py_ssize_t index) const {
    return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(items_.ptr(), index));
}

const std::string& Needles::lowered(Py_ssize_t index) {
    const auto slot = static_cast<std::size_t>(index);
    if (slot >= lowered_.size()) lowered_.resize(slot + 1);
    if (!lowered_[slot]) {
        py::object text = item(index);
        require_text(text, what_ + " item " + std::to_string(index));
        lowered_[slot] = lower(text);
    }
    return *lowered_[slot];
}

Py_ssize_t Needles::first_in(std::string_view lowered_content) {
    for (Py_ssize_t i = 0; i < size(); ++i) {
        if (contains(lowered_content, lowered(i))) return i;
    }
    return -1;
}

}  // namespace kit
