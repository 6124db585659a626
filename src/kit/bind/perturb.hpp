// What every fault injector's apply shares: binding the host names a fault module uses, joining
// text operands with errors that name the operand at fault, and the marked copy of a message
// (new content, one marker entry more in a new metadata mapping, the given message untouched).
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <string_view>

#include "kit/export.hpp"

namespace kit KIT_EXPORT {
namespace nb = nanobind;

// Binds `Message`, `FaultInjector` and `registry` on a fault module; a missing host module or
// name fails the import.
void bind_fault_host_names(nb::module_ module);

// One operand of a concatenation and the name used for it in errors ("parameter 'append'").
struct NamedText {
    nb::handle value;
    std::string_view what;
};

// The operands joined left to right; an operand that is not text raises TypeError naming it.
nb::str concat_text(std::initializer_list<NamedText> operands);

// message.model_copy(update={"content": content, "metadata": marked}) where `marked` is a new
// dict of the message's metadata with `marker` set to `value` (an existing marker keeps its
// place). The given message and its metadata mapping are never written to.
nb::object marked_copy(nb::handle message, nb::handle content, const char* marker,
                       nb::handle value);

// The same copy with "metadata" alone in the update: the content is neither read nor replaced.
nb::object marked_copy(nb::handle message, const char* marker, nb::handle value);

}  // namespace kit KIT_EXPORT
