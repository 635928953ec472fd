// Memory hints for large buffers.
#pragma once

#include <cstddef>

namespace quelvar::platform {

// Asks the system to back [data, data + size) with writable pages now, in
// one call, instead of one page fault at a time while the buffer is first
// written (a 50 MiB request body is 12,800 faults). A hint only: where the
// system has no such call, or refuses, nothing happens.
void prefault_for_writing(char* data, size_t size) noexcept;

// Blocks of at least this size go back to the system as soon as they are
// freed (see give_back_large_blocks).
inline constexpr size_t LARGE_BLOCK = size_t{1} << 20;

// Makes the allocator return every freed block of LARGE_BLOCK or more to the
// system at once, for the whole process. Call it once, first thing. A
// long-running process that now and then handles a document of several MiB
// on a thread of its own then stays as small as a fresh one, instead of each
// thread's heap keeping the largest blocks it ever freed.
void give_back_large_blocks() noexcept;

// Wipes [data, data + size) so that nothing written there stays readable,
// touching only the pages that hold something: the pages of a large block
// that were never written (a body announced at 50 MiB of which one byte
// came) stay unbacked instead of being brought in just to be cleared.
// Pages the system moved out to swap are not brought back either.
void wipe_written(void* data, size_t size) noexcept;

// Hands the heap's free memory back to the system now (glibc keeps what a
// thread's heap freed below its top, and the many small blocks of a parsed
// document leave holes it never trims by itself). Call it after work that
// allocated much; it costs a walk over the heaps.
void give_back_free_memory() noexcept;

// Wipes the calling thread's stack below the caller's frame: whatever the
// calls it has returned from left there (the copies a function made of what
// it read, registers that the dynamic loader saved while it looked up a
// library function on its first call). Only pages the thread has used are
// touched. Call it where a thread goes back to waiting after it handled
// outside bytes, and before a thread that handled them ends; it costs a
// pass over the stack's used pages.
void wipe_unused_stack() noexcept;

}  // namespace quelvar::platform
