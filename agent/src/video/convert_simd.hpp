#pragma once
// Entry points of the vector paths of bgra_to_i420 (internal to the video
// library). Each converts the leading complete 2-row chunks of one block row
// and returns how many chroma samples it wrote; the caller finishes the row.

#include <cstddef>
#include <cstdint>

namespace kavlud::video::detail {

struct RowPair {
  const std::uint8_t* top = nullptr;     // first pixel of the top row
  const std::uint8_t* bottom = nullptr;  // first pixel of the bottom row
  std::size_t complete = 0;              // pixels available in both rows
  std::uint8_t* y_top = nullptr;
  std::uint8_t* y_bottom = nullptr;
  std::uint8_t* u = nullptr;
  std::uint8_t* v = nullptr;
};

// 8 chroma samples per step; `first` chroma samples are already done.
std::size_t convert_row_pair_sse2(const RowPair& row, std::size_t first);
// 16 chroma samples per step; only call when the CPU has AVX2.
std::size_t convert_row_pair_avx2(const RowPair& row, std::size_t first);
// Whether this CPU runs the AVX2 path.
bool cpu_has_avx2();

}  // namespace kavlud::video::detail
