#pragma once
// Change detection: compares each captured frame with the previous one in
// 64 x 64 blocks and reports the changed area as merged rectangles. Owned by
// the capture thread; not thread-safe.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "video/capture_rect.hpp"

namespace kavlud::video {

inline constexpr std::uint32_t dirty_block_size = 64;

struct DirtyResult {
  // Pairwise non-touching bounding boxes of the changed blocks.
  std::vector<CaptureRect> rects;
  // Changed blocks over all blocks, before merging.
  float changed_ratio = 0.0F;
  // The whole frame must be sent: first frame, or new size or stride.
  bool full_refresh = false;
};

// Holds a copy of the last frame it was given.
class DirtyTracker {
 public:
  // Forgets the stored frame (its allocation is kept); the next detection is a
  // full refresh.
  void reset();

  [[nodiscard]] bool holds_frame() const { return !previous_.empty(); }
  // The kept copy, for tests: bytes outside the compared block spans need not
  // match the last frame.
  [[nodiscard]] std::span<const std::uint8_t> stored_frame() const { return previous_; }

 private:
  friend DirtyResult detect_dirty_rects(DirtyTracker&, std::span<const std::uint8_t>, std::uint32_t,
                                        std::uint32_t, std::size_t);
  friend DirtyResult detect_dirty_rows(DirtyTracker&, std::span<const std::uint8_t>, std::uint32_t, std::uint32_t,
                                       std::size_t, std::span<const RowSpan>);
  // Compares the block rows flagged in `bands` (one flag per block row;
  // null: all of them) and stores what a later comparison needs.
  DirtyResult compare(std::span<const std::uint8_t> frame, std::uint32_t width, std::uint32_t height,
                      std::size_t stride, const std::vector<char>* bands);
  void store(std::span<const std::uint8_t> frame, std::uint32_t width, std::uint32_t height, std::size_t stride);
  // Copies the spans of `blocks` from a frame of the stored length and geometry.
  void refresh_blocks(std::span<const std::uint8_t> frame,
                      std::span<const std::pair<std::uint32_t, std::uint32_t>> blocks);

  std::vector<std::uint8_t> previous_;
  std::vector<char> bands_;  // detect_dirty_rows: the block rows it compares
  std::size_t stride_ = 0;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

// Compares `frame` (4 bytes per pixel, pixel (x, y) at y * stride + 4 * x; the
// buffer may be shorter than height * stride) with the stored frame, then
// stores it. Stride 0 compares and stores nothing.
[[nodiscard]] DirtyResult detect_dirty_rects(DirtyTracker& tracker, std::span<const std::uint8_t> frame,
                                             std::uint32_t width, std::uint32_t height, std::size_t stride);

// As detect_dirty_rects, but compares only the block rows that `rows`
// touch (rows past the frame's height count for nothing) and keeps the
// stored copy of every other block row as it was, so a change there is
// still found by the next whole-frame comparison. Where `frame` cannot be
// compared (no frame stored, new size or stride, stride 0) it does what
// detect_dirty_rects does. Within the compared block rows it finds exactly
// what detect_dirty_rects would; the changed ratio counts over all blocks.
[[nodiscard]] DirtyResult detect_dirty_rows(DirtyTracker& tracker, std::span<const std::uint8_t> frame,
                                            std::uint32_t width, std::uint32_t height, std::size_t stride,
                                            std::span<const RowSpan> rows);

// The block rows (whole 64-row bands, the last one cut at `height`) that
// `rows` touch, ascending and merged where they meet, into `bands` (its
// allocation kept). Rows past `height` count for nothing.
void block_rows_of(std::span<const RowSpan> rows, std::uint32_t height, std::vector<RowSpan>& bands);

// One rectangle per (column, row) block, clipped to the frame, in input order.
[[nodiscard]] std::vector<CaptureRect> blocks_to_rects(std::span<const std::pair<std::uint32_t, std::uint32_t>> blocks,
                                                       std::uint32_t width, std::uint32_t height);

// Merges rectangles that overlap or touch (a shared edge or corner) until no
// two touch. Exposed for tests; part of detect_dirty_rects.
[[nodiscard]] std::vector<CaptureRect> merge_touching_rects(std::vector<CaptureRect> rects);

}  // namespace kavlud::video
