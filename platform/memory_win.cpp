#include "platform/memory.hpp"

#include <windows.h>

namespace quelvar::platform {

// Windows commits the pages of a large allocation on first touch as well;
// the faults there are cheap enough that no hint is given.
void prefault_for_writing(char*, size_t) noexcept {}

// The Windows heap serves large blocks (from about half a MiB up) with
// VirtualAlloc regions of their own and releases them when they are freed.
void give_back_large_blocks() noexcept {}

// The heap commits a large block's pages when it hands it out, and they are
// demand-zero until first written; no cheaper question than writing tells
// which of them were, so the whole span is cleared.
void wipe_written(void* data, size_t size) noexcept {
  if (size) SecureZeroMemory(data, size);
}

// Coalesces the process heap's free blocks and decommits what it can.
void give_back_free_memory() noexcept { (void)HeapCompact(GetProcessHeap(), 0); }

}  // namespace quelvar::platform
