#include "platform/wiping_heap.hpp"

#include <malloc.h>
#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

// Plain blocks come from malloc and are measured with _msize. Over-aligned
// ones are carved out of a larger malloc block whose start sits just before
// the aligned address (the C runtime's _aligned_msize is not in every
// runtime the helper is built against).
namespace {

struct AlignedHead {
  void* block;
};

void* allocate_once(std::size_t size, std::size_t alignment) noexcept {
  if (!alignment) return std::malloc(size);
  if (size > SIZE_MAX - alignment - sizeof(AlignedHead)) return nullptr;
  void* block = std::malloc(size + alignment + sizeof(AlignedHead));
  if (!block) return nullptr;
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(block) + sizeof(AlignedHead);
  const std::uintptr_t aligned = (start + alignment - 1) & ~(static_cast<std::uintptr_t>(alignment) - 1);
  auto* head = reinterpret_cast<AlignedHead*>(aligned) - 1;
  head->block = block;
  return reinterpret_cast<void*>(aligned);
}

void* allocate(std::size_t size, std::size_t alignment) {
  if (size == 0) size = 1;
  for (;;) {
    if (void* p = allocate_once(size, alignment)) return p;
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

// _msize answers -1 for a pointer the C runtime's heap does not know (the
// runtime's own clean-up at thread exit hands over such pointers): it goes to
// free() as it would without this heap, and nothing is overwritten.
void wipe_block(void* block) noexcept {
  const std::size_t size = _msize(block);
  if (size != static_cast<std::size_t>(-1)) OPENSSL_cleanse(block, size);
}

void release(void* p) noexcept {
  if (!p) return;
  wipe_block(p);
  std::free(p);
}

void release_aligned(void* p, std::size_t) noexcept {
  if (!p) return;
  void* const block = (static_cast<AlignedHead*>(p) - 1)->block;
  wipe_block(block);
  std::free(block);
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
