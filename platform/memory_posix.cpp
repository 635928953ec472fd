#include "platform/memory.hpp"

#include <sys/mman.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <algorithm>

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

namespace {
void clear(void* p, size_t n) noexcept {
  if (n == 0) return;
#if defined(__GLIBC__) || defined(__OpenBSD__) || defined(__FreeBSD__)
  explicit_bzero(p, n);
#else
  volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
  while (n--) *v++ = 0;
#endif
}
}  // namespace

void wipe_written(void* data, size_t size) noexcept {
  auto* bytes = static_cast<unsigned char*>(data);
#if defined(__linux__)
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<uintptr_t>(data);
  const uintptr_t begin = (at + page - 1) & ~(page - 1);
  const uintptr_t end = (at + size) & ~(page - 1);
  if (size >= LARGE_BLOCK && end > begin) {
    // Which pages are backed, asked a stretch at a time (no allocation: this
    // runs inside operator delete).
    constexpr size_t STRETCH = 1024;
    unsigned char resident[STRETCH];
    clear(bytes, begin - at);
    for (uintptr_t from = begin; from < end; from += STRETCH * page) {
      const size_t pages = std::min<size_t>(STRETCH, (end - from) / page);
      if (mincore(reinterpret_cast<void*>(from), pages * page, resident) != 0) {
        clear(reinterpret_cast<void*>(from), pages * page);
        continue;
      }
      for (size_t i = 0; i < pages; ++i)
        if (resident[i] & 1) clear(reinterpret_cast<void*>(from + i * page), page);
    }
    clear(reinterpret_cast<void*>(end), at + size - end);
    return;
  }
#endif
  clear(bytes, size);
}

void give_back_free_memory() noexcept {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

}  // namespace quelvar::platform
