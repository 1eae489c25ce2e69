#pragma once
// Heap allocation counting for the benchmarks: a bench that lists
// allocation_counter.cpp among its sources has the global operator new
// replaced by one that counts every allocation of the program.

#include <cstddef>
#include <cstdint>

namespace kavlud::bench {

// Allocations made so far by the whole program. Safe on any thread.
[[nodiscard]] std::uint64_t allocations() noexcept;
// Of those, the ones of at least kLargeAllocation bytes (frame-sized
// buffers, whose fresh pages fault in on first touch).
inline constexpr std::size_t kLargeAllocation = 64 * 1024;
[[nodiscard]] std::uint64_t large_allocations() noexcept;

}  // namespace kavlud::bench
