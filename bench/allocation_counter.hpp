#pragma once
// Heap allocation counting for the benchmarks: a bench that lists
// allocation_counter.cpp among its sources has the global operator new
// replaced by one that counts every allocation of the program.

#include <cstdint>

namespace kavlud::bench {

// Allocations made so far by the whole program. Safe on any thread.
[[nodiscard]] std::uint64_t allocations() noexcept;

}  // namespace kavlud::bench
