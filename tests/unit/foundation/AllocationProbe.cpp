// Replaces the plain and array forms of global new/delete with malloc-based
// ones that consult the probe. Every replaced new pairs with a replaced delete,
// so sanitizers see matching malloc/free.
#include "AllocationProbe.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<size_t> gLimit{0};  // 0: not armed
std::atomic<size_t> gLargestRefused{0};

void* Allocate(size_t n, bool nothrow) {
  size_t limit = gLimit.load(std::memory_order_relaxed);
  if (limit != 0 && n > limit) {
    size_t seen = gLargestRefused.load();
    while (n > seen && !gLargestRefused.compare_exchange_weak(seen, n)) {
    }
    if (nothrow) return nullptr;
    throw std::bad_alloc();
  }
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr && !nothrow) throw std::bad_alloc();
  return p;
}
}  // namespace

namespace tvktest {
AllocationProbe::AllocationProbe(size_t limit) {
  gLargestRefused.store(0);
  gLimit.store(limit);
}
AllocationProbe::~AllocationProbe() { gLimit.store(0); }
size_t AllocationProbe::largestRefused() const { return gLargestRefused.load(); }
}  // namespace tvktest

void* operator new(size_t n) { return Allocate(n, false); }
void* operator new[](size_t n) { return Allocate(n, false); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return Allocate(n, true); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return Allocate(n, true); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
