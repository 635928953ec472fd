#include "platform/wiping_heap.hpp"

#include <malloc.h>
#include <openssl/crypto.h>

#include <cstddef>
#include <cstdlib>
#include <new>

// Plain blocks come from malloc and are measured with _msize; over-aligned
// ones from _aligned_malloc, measured with _aligned_msize and given back with
// _aligned_free.
namespace {

void* allocate(std::size_t size, std::size_t alignment) {
  if (size == 0) size = 1;
  for (;;) {
    void* p = alignment ? _aligned_malloc(size, alignment) : std::malloc(size);
    if (p) return p;
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

void* allocate_nothrow(std::size_t size, std::size_t alignment) noexcept {
  try {
    return allocate(size, alignment);
  } catch (...) {
    return nullptr;
  }
}

void release(void* p) noexcept {
  if (!p) return;
  OPENSSL_cleanse(p, _msize(p));
  std::free(p);
}

void release_aligned(void* p, std::size_t alignment) noexcept {
  if (!p) return;
  OPENSSL_cleanse(p, _aligned_msize(p, alignment, 0));
  _aligned_free(p);
}

std::size_t al(std::align_val_t a) { return static_cast<std::size_t>(a); }

}  // namespace

void* operator new(std::size_t size) { return allocate(size, 0); }
void* operator new[](std::size_t size) { return allocate(size, 0); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate_nothrow(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate_nothrow(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) { return allocate(size, al(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocate(size, al(a)); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_nothrow(size, al(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_nothrow(size, al(a));
}

void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t a) noexcept { release_aligned(p, al(a)); }
void operator delete[](void* p, std::align_val_t a) noexcept { release_aligned(p, al(a)); }
void operator delete(void* p, std::size_t, std::align_val_t a) noexcept { release_aligned(p, al(a)); }
void operator delete[](void* p, std::size_t, std::align_val_t a) noexcept { release_aligned(p, al(a)); }
void operator delete(void* p, std::align_val_t a, const std::nothrow_t&) noexcept { release_aligned(p, al(a)); }
void operator delete[](void* p, std::align_val_t a, const std::nothrow_t&) noexcept { release_aligned(p, al(a)); }
