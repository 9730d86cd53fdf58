#pragma once
// Keeping the process's memory flat: glibc gives each busy thread an arena of its own and keeps
// freed pages in them, so a day of large scans on changing threads would hold hundreds of
// megabytes that nothing uses. The arenas are bounded, and after a large answer the free pages go
// back to the system.
namespace tarnel::util {

// Once, at start, before other threads run.
void bound_allocator_arenas();
// Says that a large answer has just been made; the next `return_freed_memory` gives it back.
void note_large_answer();
// Runs where the large values are gone (after a task); cheap when nothing was noted.
void return_freed_memory();

}  // namespace tarnel::util
