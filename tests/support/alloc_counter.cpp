/*
 * Replaces global operator new and delete so that allocations made through them raise one
 * process-wide counter, which allocation_count reads. The new forms defined here go through
 * counted_alloc and the delete forms through counted_free. The two must choose the same allocator
 * for a given alignment. The counter is shared by all threads, so a measured section also sees
 * what other threads allocate meanwhile.
 */
#include "support/alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::size_t> g_allocations{0};

// Throws std::bad_alloc on failure. A request for 70 bytes aligned to 64 is rounded to (70 + 63) /
// 64 * 64 = 128.
void* counted_alloc(std::size_t size, std::size_t align) {
  // Counting comes before the attempt, so a failed request counts too. Relaxed order is enough
  // because the counter guards no other data.
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failure below, while operator new must give
  // a non-null pointer even for size 0.
  if (size == 0) size = 1;
  void* p = nullptr;
  if (align <= alignof(std::max_align_t)) {
    p = std::malloc(size);
  } else {
    // aligned_alloc wants a size that is a multiple of the alignment.
    std::size_t rounded = (size + align - 1) / align * align;
#if defined(_WIN32)
    p = _aligned_malloc(rounded, align);
#else
    p = std::aligned_alloc(align, rounded);
#endif
  }
  if (!p) throw std::bad_alloc();
  return p;
}

void counted_free(void* p, std::size_t align) {
#if defined(_WIN32)
  // Mirrors the branch in counted_alloc: memory from _aligned_malloc must not reach free.
  if (align > alignof(std::max_align_t)) {
    _aligned_free(p);
    return;
  }
#endif
  (void)align;
  std::free(p);
}
}  // namespace

namespace test_support {
std::size_t allocation_count() { return g_allocations.load(std::memory_order_relaxed); }
}  // namespace test_support

void* operator new(std::size_t size) { return counted_alloc(size, alignof(std::max_align_t)); }
void* operator new[](std::size_t size) { return counted_alloc(size, alignof(std::max_align_t)); }
void* operator new(std::size_t size, std::align_val_t al) {
  return counted_alloc(size, static_cast<std::size_t>(al));
}
void* operator new[](std::size_t size, std::align_val_t al) {
  return counted_alloc(size, static_cast<std::size_t>(al));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // An exception leaving a noexcept function would end the process, so failure becomes null here.
  try {
    return counted_alloc(size, alignof(std::max_align_t));
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(size, alignof(std::max_align_t));
  } catch (...) {
    return nullptr;
  }
}
// Alignment 0 stands for the default and always leads to std::free, matching the malloc branch.
void operator delete(void* p) noexcept { counted_free(p, 0); }
void operator delete[](void* p) noexcept { counted_free(p, 0); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p, 0); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p, 0); }
void operator delete(void* p, std::align_val_t al) noexcept {
  counted_free(p, static_cast<std::size_t>(al));
}
void operator delete[](void* p, std::align_val_t al) noexcept {
  counted_free(p, static_cast<std::size_t>(al));
}
void operator delete(void* p, std::size_t, std::align_val_t al) noexcept {
  counted_free(p, static_cast<std::size_t>(al));
}
void operator delete[](void* p, std::size_t, std::align_val_t al) noexcept {
  counted_free(p, static_cast<std::size_t>(al));
}
