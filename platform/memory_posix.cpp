#include "platform/memory.hpp"

#include <sys/mman.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <unistd.h>

#include <cstdint>

#if defined(__linux__) && !defined(MADV_POPULATE_WRITE)
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif

namespace quelvar::platform {

void prefault_for_writing(char* data, size_t size) noexcept {
#if defined(__linux__)
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<uintptr_t>(data) + size) & ~(page - 1);
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)size;
#endif
}

// glibc serves blocks above its threshold (128 KiB at first) with mmap and
// unmaps them when freed, but it raises the threshold to the size of every
// such block freed (up to 32 MiB), and the heap of each thread trims its top
// only past twice the threshold. After one 12 MiB document, every block of a
// later 4 MiB one came from the thread's heap and stayed there: with a
// thread per connection the helper kept growing by some MiB per thread it
// had used. A threshold set by hand stays where it is set.
void give_back_large_blocks() noexcept {
#if defined(__GLIBC__)
  (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(LARGE_BLOCK));
#endif
}

void give_back_free_memory() noexcept {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

}  // namespace quelvar::platform
