/*
 * A thread-local flag marks a thread running a walk block; each WalkBlock saves the outer value
 * and restores it.
 */
#include "kit/bind/walk_block.hpp"

#include <cstdio>
#include <cstdlib>

namespace kit {

namespace {

thread_local bool in_block = false;

}  // namespace

bool in_walk_block() {
    return in_block;
}

WalkBlock::WalkBlock() : outer_(in_block) {
    in_block = true;
}

WalkBlock::~WalkBlock() {
    in_block = outer_;
}

void python_touched_in_block(const char* what) {
    std::fprintf(stderr,
                 "korvale: a block of a threaded walk touched Python (%s); blocks run on helper "
                 "threads without the GIL and must read native data only\n",
                 what);
    // abort cannot be caught, so the walk cannot continue past it.
    std::abort();
}

}  // namespace kit
