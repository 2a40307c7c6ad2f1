/*
 * Replaces the global operator new and delete, so that each block they hand out passes through
 * allocate and release, which keep a running total and a high mark in two atomics. HeapPeakScope
 * resets the mark and later reads it back. Release finds the size and the original address in a
 * header before the block, so it must only be given addresses that allocate returned.
 */
#include "testkit/heap_usage.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace corvane::testkit {
namespace {

std::atomic<std::size_t> g_in_use{0};
// Shared by the whole process: a new scope overwrites it, and allocations on other threads raise
// it too.
std::atomic<std::size_t> g_peak{0};

// Every block carries, in the 16 bytes before the address handed out, the address malloc gave and
// the size asked for.
constexpr std::size_t kHeader = 16;

void* allocate(std::size_t size, std::size_t alignment = alignof(std::max_align_t)) {
  // At least 16, so that the two header words are themselves aligned.
  if (alignment < kHeader) alignment = kHeader;
  // Room for the header and for rounding up. With raw at 0x1010 and alignment 64, base is 0x1020,
  // the block starts at 0x1040 and its header at 0x1030.
  void* raw = std::malloc(size + kHeader + alignment);
  if (raw == nullptr) throw std::bad_alloc();
  const auto base = reinterpret_cast<std::uintptr_t>(raw) + kHeader;
  const auto aligned = (base + alignment - 1) / alignment * alignment;
  auto* header = reinterpret_cast<std::uintptr_t*>(aligned - kHeader);
  header[0] = reinterpret_cast<std::uintptr_t>(raw);
  header[1] = size;
  const std::size_t now = g_in_use.fetch_add(size, std::memory_order_relaxed) + size;
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop ends as soon as another thread has stored a mark
  // at least as high.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return reinterpret_cast<void*>(aligned);
}

void* allocate_aligned(std::size_t size, std::align_val_t alignment) {
  return allocate(size, static_cast<std::size_t>(alignment));
}

void release(void* p) {
  if (p == nullptr) return;
  const auto* header = reinterpret_cast<const std::uintptr_t*>(reinterpret_cast<std::uintptr_t>(p) - kHeader);
  // Takes off the size asked for, the same amount allocate added; header and padding are never
  // counted.
  g_in_use.fetch_sub(header[1], std::memory_order_relaxed);
  std::free(reinterpret_cast<void*>(header[0]));
}

}  // namespace

std::size_t heap_in_use() {
  return g_in_use.load(std::memory_order_relaxed);
}

HeapPeakScope::HeapPeakScope() : start_(heap_in_use()) {
  g_peak.store(start_, std::memory_order_relaxed);
}

std::size_t HeapPeakScope::peak_above_start() const {
  const std::size_t peak = g_peak.load(std::memory_order_relaxed);
  // Starting at 1000 with a mark of 1500 gives 500. The test keeps the unsigned subtraction from
  // wrapping.
  return peak > start_ ? peak - start_ : 0;
}

}  // namespace corvane::testkit

using corvane::testkit::allocate;
using corvane::testkit::allocate_aligned;
using corvane::testkit::release;

void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // An exception leaving a noexcept function would end the process, so failure becomes null here.
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate_aligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocate_aligned(size, alignment);
}
void operator delete(void* p) noexcept {
  release(p);
}
void operator delete[](void* p) noexcept {
  release(p);
}
// The size passed in is not needed, as the header holds it.
void operator delete(void* p, std::size_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  release(p);
}
