#include "platform/memory.hpp"

#include <windows.h>

namespace quelvar::platform {

// Windows commits the pages of a large allocation on first touch as well;
// the faults there are cheap enough that no hint is given.
void prefault_for_writing(char*, size_t) noexcept {}

// The Windows heap serves large blocks (from about half a MiB up) with
// VirtualAlloc regions of their own and releases them when they are freed.
void give_back_large_blocks() noexcept {}

// Coalesces the process heap's free blocks and decommits what it can.
void give_back_free_memory() noexcept { (void)HeapCompact(GetProcessHeap(), 0); }

}  // namespace quelvar::platform
