#include "platform/memory.hpp"

#include <pthread.h>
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

// Under a sanitizer the allocator is the sanitizer's own, and it does not
// intercept glibc's mallopt and malloc_trim: called there, they work on
// glibc's arenas, which that allocator never set up, and glibc ends the
// process ("malloc assertion failure in __malloc_arena_thread_freeres").
// Sanitizer builds leave them out (the sanitizer's allocator keeps freed
// blocks in quarantine anyway, so nothing would go back).
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define QUELVAR_GLIBC_HEAP 1
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#undef QUELVAR_GLIBC_HEAP
#endif
#endif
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
#if defined(QUELVAR_GLIBC_HEAP)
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
#if defined(QUELVAR_GLIBC_HEAP)
  (void)malloc_trim(0);
#endif
}

namespace {

// The stack right below the caller of wipe_unused_stack is cleared through a
// frame of this size (with some room to spare), the rest page by page.
constexpr size_t NEAR_STACK = 64 * 1024;

// Plain stores, not a library call: the sanitizers keep their own marks on
// stack memory below the frames in use, and would stop at those. Never
// inlined, so that the compiler cannot see the stores as dead.
#if defined(__GNUC__)
__attribute__((noinline, no_sanitize("address", "undefined")))
#endif
void clear_words(uintptr_t from, uintptr_t to) noexcept {
  for (auto* p = reinterpret_cast<volatile uint64_t*>(from); p < reinterpret_cast<volatile uint64_t*>(to); ++p) *p = 0;
}

// A frame as large as the near stretch, cleared: the frames that were there
// are overwritten where they lay.
#if defined(__GNUC__)
__attribute__((noinline, no_sanitize("address", "undefined")))
#endif
void clear_near_stack() noexcept {
  volatile uint64_t area[(NEAR_STACK + 8 * 1024) / sizeof(uint64_t)];
  for (auto& w : area) w = 0;
}

// The lowest address of the calling thread's stack, asked once per thread
// (for the main thread the system reads its memory map to answer); 0 when
// the system does not say.
uintptr_t stack_floor() noexcept {
  thread_local uintptr_t floor = 1;
  if (floor == 1) {
    floor = 0;
#if defined(__GLIBC__)
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      size_t size = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0) floor = reinterpret_cast<uintptr_t>(addr);
      pthread_attr_destroy(&attr);
    }
#endif
  }
  return floor;
}

}  // namespace

void wipe_unused_stack() noexcept {
  volatile unsigned char mark = 0;
  const auto here = reinterpret_cast<uintptr_t>(&mark);
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t floor = stack_floor();
  if (floor != 0 && here > floor + NEAR_STACK + page) {
    // Downwards from below the near stretch, a stretch of pages at a time;
    // only the pages the thread has used are cleared. The main thread's
    // stack grows on demand: the first page not mapped is where it ends.
    constexpr size_t STRETCH = 64;
    unsigned char resident[STRETCH];
    const uintptr_t lowest = (floor + page - 1) & ~(page - 1);
    uintptr_t top = (here - NEAR_STACK) & ~(page - 1);
    while (top > lowest) {
      const size_t pages = std::min<size_t>(STRETCH, (top - lowest) / page);
      const uintptr_t from = top - pages * page;
      if (mincore(reinterpret_cast<void*>(from), pages * page, resident) != 0) {
        // Part of the stretch is not mapped: page by page down to that part.
        for (uintptr_t p = top - page; p >= from; p -= page) {
          if (mincore(reinterpret_cast<void*>(p), page, resident) != 0) return clear_near_stack();
          if (resident[0] & 1) clear_words(p, p + page);
        }
        break;
      }
      for (size_t i = 0; i < pages; ++i)
        if (resident[i] & 1) clear_words(from + i * page, from + (i + 1) * page);
      top = from;
    }
  }
  clear_near_stack();
}

}  // namespace quelvar::platform
