/*
 * Replaces the global operator new and delete so that a block is cleared before it is freed. The
 * new forms all end in allocate or its non-throwing wrapper, the delete forms all in release. Both
 * ways of allocating give memory that free() accepts, so release ignores the size and alignment
 * passed to delete.
 */
#include "platform/wiping_heap.hpp"

#include "platform/memory.hpp"

#include <malloc.h>
#include <openssl/crypto.h>

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

void* allocate(std::size_t size, std::size_t alignment) {
  // malloc(0) may return null, which would look like exhausted memory; new must give a non-null
  // pointer even for size 0.
  if (size == 0) size = 1;
  for (;;) {
    void* p = nullptr;
    if (alignment <= alignof(std::max_align_t)) p = std::malloc(size);
    else if (posix_memalign(&p, alignment, size) != 0) p = nullptr;
    if (p) return p;
    // The handler may free memory for another try, throw or end the program. The loop itself ends
    // on success, or with bad_alloc when no handler is installed.
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

void release(void* p) noexcept {
  if (!p) return;
  // The usable size can be larger than the size asked for, so the slack at the end is cleared as
  // well.
  const std::size_t size = malloc_usable_size(p);
  // A large block is a mapping of its own whose unwritten pages were never
  // backed: only what was written is cleared.
  if (size >= quelvar::platform::LARGE_BLOCK) quelvar::platform::wipe_written(p, size);
  else OPENSSL_cleanse(p, size);
  std::free(p);
}

// Also turns whatever the new handler throws into null, since an exception leaving a noexcept
// function would end the program.
void* allocate_nothrow(std::size_t size, std::size_t alignment) noexcept {
  try {
    return allocate(size, alignment);
  } catch (...) {
    return nullptr;
  }
}

constexpr std::size_t PLAIN = alignof(std::max_align_t);

}  // namespace

void* operator new(std::size_t size) { return allocate(size, PLAIN); }
void* operator new[](std::size_t size) { return allocate(size, PLAIN); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate_nothrow(size, PLAIN); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate_nothrow(size, PLAIN); }
void* operator new(std::size_t size, std::align_val_t a) { return allocate(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocate(size, static_cast<std::size_t>(a)); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_nothrow(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_nothrow(size, static_cast<std::size_t>(a));
}

void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
