// The switch of the fast paths. A fast walk decides twice: a native filter passes over the
// messages that surely decide nothing (often on helper threads), and the exact judge reads the
// rest. KORVALE_NO_FAST_SKIP=1 turns every such skip off, so that every message goes to the exact
// judge: the tests run so too, and the exact path is then the oracle of the fast one. Every
// filter asks here, and counts here what it passed over.
#pragma once

#include <cstddef>

#include "kit/export.hpp"

namespace kit KIT_EXPORT {

// Whether filters may pass over messages: false when KORVALE_NO_FAST_SKIP is "1", true when it is
// unset, empty or "0"; ValueError naming the variable and its value for anything else. Read once
// per process; ask it on the thread that starts a walk.
bool fast_skips();

// Adds `count` to the messages that filters passed over in this process (skipped_messages()), so
// that tests can tell which walks skip and that the switch reaches them.
void note_skipped(std::size_t count);
std::size_t skipped_messages();

}  // namespace kit KIT_EXPORT
