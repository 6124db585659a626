// Which threads run a block of a threaded walk, so that code touching Python can refuse to run
// there (the rule of kit/bind/python_thread.hpp). No Python here.
#pragma once

#include "kit/export.hpp"

namespace kit KIT_EXPORT {

// Whether the calling thread is running a block of a threaded walk.
bool in_walk_block();

// Marks the calling thread as running a block of a threaded walk for the guard's lifetime.
class WalkBlock {
  public:
    WalkBlock();
    ~WalkBlock();
    WalkBlock(const WalkBlock&) = delete;
    WalkBlock& operator=(const WalkBlock&) = delete;

  private:
    bool outer_;
};

// Aborts with a message naming `what`: a block of a threaded walk touched Python.
[[noreturn]] void python_touched_in_block(const char* what);

// In a debug build, aborts with a message naming `what` (e.g. "taking the GIL") when the calling
// thread runs a block of a threaded walk. Nothing in a release build.
inline void require_python_thread([[maybe_unused]] const char* what) {
#ifndef NDEBUG
    if (in_walk_block()) python_touched_in_block(what);
#endif
}

}  // namespace kit KIT_EXPORT
