// What every fault injector's apply shares: binding the host names a fault module uses, joining
// text operands with errors that name the operand at fault, and the marked copy of a message
// (new content, one marker entry more in a new metadata mapping, the given message untouched).
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string_view>

namespace kit {
namespace py = pybind11;

// Binds `Message`, `FaultInjector` and `registry` on a fault module; a missing host module or
// name fails the import.
void bind_fault_host_names(py::module_ module);

// One operand of a concatenation and the name used for it in errors ("parameter 'append'").
struct NamedText {
    py::handle value;
    std::string_view what;
};

// The operands joined left to right; an operand that is not text raises TypeError naming it.
py::str concat_text(std::initializer_list<NamedText> operands);

// message.model_copy(update={"content": content, "metadata": marked}) where `marked` is a new
// dict of the message's metadata with `marker` set to `value` (an existing marker keeps its
// place). The given message and its metadata mapping are never written to.
py::object marked_copy(py::handle message, py::handle content, const char* marker,
                       py::handle value);

// The same copy with "metadata" alone in the update: the content is neither read nor replaced.
py::object marked_copy(py::handle message, const char* marker, py::handle value);

}  // namespace kit
