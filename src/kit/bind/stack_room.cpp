#include "kit/bind/stack_room.hpp"

#include <pthread.h>

#include <cstdint>
#include <limits>

namespace kit {
namespace {

// The lowest usable address of the calling thread's stack (stacks grow down on every platform we
// build for), or 0 when it cannot be read. Read once per thread.
std::uintptr_t read_stack_floor() {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
    void* base = nullptr;
    std::size_t size = 0;
    const int status = pthread_attr_getstack(&attributes, &base, &size);
    pthread_attr_destroy(&attributes);
    if (status != 0) return 0;
    return reinterpret_cast<std::uintptr_t>(base);
}

}  // namespace

std::size_t stack_bytes_left() {
    thread_local const std::uintptr_t floor = read_stack_floor();
    if (floor == 0) return std::numeric_limits<std::size_t>::max();
    char here = 0;
    const auto address = reinterpret_cast<std::uintptr_t>(&here);
    return address > floor ? address - floor : 0;
}

}  // namespace kit
