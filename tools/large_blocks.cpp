// voxmorph's own operator new and delete. A block of a volume's size is
// mapped apart and its pages are faulted in by all the workers at once
// before it is used: a new volume is zero-filled as it is made, on one
// thread, and faulting its pages in one by one there took as long as the
// rest of a fast conversion. Everything smaller goes to malloc as before.
// The library leaves its host's allocator alone; the command is the host.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#include "core/parallel.h"

// Sanitizers bring their own operator new, which must stay to do their work.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VOXMORPH_LARGE_BLOCKS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define VOXMORPH_LARGE_BLOCKS 0
#endif
#endif
#ifndef VOXMORPH_LARGE_BLOCKS
#define VOXMORPH_LARGE_BLOCKS 1
#endif

#if VOXMORPH_LARGE_BLOCKS

namespace {

// The tests build this with smaller figures, to reach every path cheaply.
#ifndef VOXMORPH_LARGE_BYTES
#define VOXMORPH_LARGE_BYTES (std::size_t(32) << 20)
#endif
#ifndef VOXMORPH_LARGE_SLOTS
#define VOXMORPH_LARGE_SLOTS 64
#endif
constexpr std::size_t kLargeBytes = VOXMORPH_LARGE_BYTES;
constexpr std::size_t kSlots = VOXMORPH_LARGE_SLOTS;        // large blocks alive at once
constexpr std::size_t kPieceBytes = std::size_t(2) << 20;  // faulted in per task

// The mapped blocks alive; a slot is claimed by setting its address. A
// pointer is looked for only by whoever got it from operator new, so its
// length, stored before it was returned, is seen.
struct Block {
  std::atomic<void*> address{nullptr};
  std::atomic<std::size_t> length{0};
};
Block g_blocks[kSlots];
std::atomic<std::size_t> g_live{0};

void FaultIn(char* p, std::size_t length) noexcept {
  const long page = sysconf(_SC_PAGESIZE);
  const std::size_t step = page > 0 ? std::size_t(page) : 4096;
  try {
    if (ozr::WorkerCount() <= 1) return;  // one thread does as well on first use
    ozr::ParallelFor((length + kPieceBytes - 1) / kPieceBytes, [&](std::size_t i) {
      volatile char* q = p + i * kPieceBytes;
      volatile char* const end = p + std::min(length, (i + 1) * kPieceBytes);
      for (; q < end; q += step) *q = 0;
    });
  } catch (...) {
    // Only a head start: a page not faulted in now is on first use.
  }
}

void* MapLarge(std::size_t n) noexcept {
  void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  for (Block& b : g_blocks) {
    void* expected = nullptr;
    if (!b.address.compare_exchange_strong(expected, p, std::memory_order_acq_rel)) continue;
    b.length.store(n, std::memory_order_release);
    g_live.fetch_add(1, std::memory_order_acq_rel);
    FaultIn(static_cast<char*>(p), n);
    return p;
  }
  munmap(p, n);  // every slot taken: malloc's turn
  return nullptr;
}

// Whether `p` was mapped here; if so it is unmapped.
bool UnmapLarge(void* p) noexcept {
  if (g_live.load(std::memory_order_acquire) == 0) return false;
  for (Block& b : g_blocks) {
    if (b.address.load(std::memory_order_acquire) != p) continue;
    const std::size_t n = b.length.load(std::memory_order_acquire);
    // Freed before it is unmapped: until then no new mapping can have this
    // address, so no other block can be taken for this one.
    b.address.store(nullptr, std::memory_order_release);
    g_live.fetch_sub(1, std::memory_order_acq_rel);
    munmap(p, n);
    return true;
  }
  return false;
}

void* Allocate(std::size_t n) {
  if (n == 0) n = 1;
  for (;;) {
    void* p = n >= kLargeBytes ? MapLarge(n) : nullptr;
    if (p == nullptr) p = std::malloc(n);
    if (p != nullptr) return p;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* AllocateOrNull(std::size_t n) noexcept {
  try {
    return Allocate(n);
  } catch (...) {
    return nullptr;
  }
}

void Release(void* p) noexcept {
  if (p != nullptr && !UnmapLarge(p)) std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return AllocateOrNull(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return AllocateOrNull(n); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }

#endif
