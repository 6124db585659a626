// The one rule for threads and the GIL. A threaded walk (kit/store/first_stop.hpp) runs its
// blocks on helper threads and on the caller's: a block touches no Python object. Code that
// would touch Python from native code asks here first: in a debug build, a block that does so
// aborts, naming what it touched, rather than deadlocking on the GIL or racing with the
// interpreter.
#pragma once

#include <nanobind/nanobind.h>

#include "kit/bind/walk_block.hpp"
#include "kit/export.hpp"

namespace kit KIT_EXPORT {

// The GIL taken back by native code that runs without it; refused within a walk's block.
class TakeGil {
  public:
    TakeGil() : checked_((require_python_thread("taking the GIL"), true)) {}

  private:
    bool checked_;
    nanobind::gil_scoped_acquire gil_;
};

}  // namespace kit KIT_EXPORT
