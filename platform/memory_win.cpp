#include "platform/memory.hpp"

#include <windows.h>

#include <algorithm>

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

// What lies below the caller's frame: the committed pages of the thread's
// stack, found region by region from the bottom of its reservation (the
// guard page and what was never committed stay as they are), and the
// stretch right below the caller through a large frame cleared.
namespace {
constexpr size_t NEAR_STACK = 64 * 1024;

__attribute__((noinline)) void clear_near_stack() noexcept {
  volatile unsigned char area[NEAR_STACK + 8 * 1024];
  SecureZeroMemory(const_cast<unsigned char*>(area), sizeof area);
}
}  // namespace

void wipe_unused_stack() noexcept {
  volatile unsigned char mark = 0;
  const auto here = reinterpret_cast<ULONG_PTR>(&mark);
  MEMORY_BASIC_INFORMATION info{};
  if (VirtualQuery(const_cast<unsigned char*>(&mark), &info, sizeof info) != 0 && here > NEAR_STACK) {
    const ULONG_PTR top = here - NEAR_STACK;
    ULONG_PTR at = reinterpret_cast<ULONG_PTR>(info.AllocationBase);
    while (at < top) {
      if (VirtualQuery(reinterpret_cast<void*>(at), &info, sizeof info) == 0) break;
      const ULONG_PTR end = std::min<ULONG_PTR>(reinterpret_cast<ULONG_PTR>(info.BaseAddress) + info.RegionSize, top);
      if (end <= at) break;
      if (info.State == MEM_COMMIT && !(info.Protect & (PAGE_GUARD | PAGE_NOACCESS)))
        SecureZeroMemory(reinterpret_cast<void*>(at), end - at);
      at = end;
    }
  }
  clear_near_stack();
}

}  // namespace quelvar::platform
