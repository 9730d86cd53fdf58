/*
 * One relaxed atomic flag links the calls made after start: noting sets it, and the thread whose
 * exchange finds it set does the trim.
 */
#include "util/memory.hpp"

#include <atomic>

#include <malloc.h>

namespace tarnel::util {

namespace {
std::atomic<bool> large_answer{false};
}

void bound_allocator_arenas() { ::mallopt(M_ARENA_MAX, 2); }

void note_large_answer() { large_answer.store(true, std::memory_order_relaxed); }

void return_freed_memory() {
    if (large_answer.exchange(false, std::memory_order_relaxed)) ::malloc_trim(0);
}

}  // namespace tarnel::util
