#include "allocation_counter.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::uint64_t> g_allocations{0};
std::atomic<std::uint64_t> g_large_allocations{0};

void count(std::size_t size) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (size >= kavlud::bench::kLargeAllocation) g_large_allocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

std::uint64_t kavlud::bench::allocations() noexcept { return g_allocations.load(std::memory_order_relaxed); }
std::uint64_t kavlud::bench::large_allocations() noexcept {
  return g_large_allocations.load(std::memory_order_relaxed);
}

// GCC sees the malloc/free pairs inlined into new and delete and takes them
// for a mismatch; they are the replacements themselves.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  count(size);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  count(size);
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
