#include "video/dirty.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace kavlud::video {
namespace {

std::uint32_t block_count(std::uint32_t pixels) {
  return pixels / dirty_block_size + (pixels % dirty_block_size != 0 ? 1 : 0);
}

// Inclusive on every side, so a shared edge or corner counts as touching.
// Sums are taken in 64 bits so rectangles at the far end of the range still
// compare as the geometry says.
bool touches(const CaptureRect& a, const CaptureRect& b) {
  const auto right = [](const CaptureRect& r) { return std::uint64_t{r.x} + r.width; };
  const auto bottom = [](const CaptureRect& r) { return std::uint64_t{r.y} + r.height; };
  return b.y <= bottom(a) && b.x <= right(a) && a.x <= right(b) && a.y <= bottom(b);
}

CaptureRect bounding_box(const CaptureRect& a, const CaptureRect& b) {
  const std::uint32_t left = std::min(a.x, b.x);
  const std::uint32_t top = std::min(a.y, b.y);
  const std::uint32_t right = std::max(a.x + a.width, b.x + b.width);
  const std::uint32_t bottom = std::max(a.y + a.height, b.y + b.height);
  return CaptureRect{left, top, right - left, bottom - top};
}

// Whether one row span [offset, offset + length) of the block lies inside
// both buffers and is equal in both.
enum class RowState { same, differs };

RowState compare_row(std::span<const std::uint8_t> frame, std::span<const std::uint8_t> previous, std::size_t row,
                     std::size_t stride, std::size_t x0_bytes, std::size_t length) {
  std::size_t offset = 0;
  std::size_t end = 0;
  if (__builtin_mul_overflow(row, stride, &offset) || __builtin_add_overflow(offset, x0_bytes, &offset) ||
      __builtin_add_overflow(offset, length, &end)) {
    return RowState::differs;
  }
  if (end > std::min(frame.size(), previous.size())) return RowState::differs;
  return std::memcmp(frame.data() + offset, previous.data() + offset, length) == 0 ? RowState::same
                                                                                   : RowState::differs;
}

// Compares one row of a band of blocks. `changed` has one flag per block
// column; `runs` lists the maximal column ranges [first, last) still unflagged.
// Each run is compared with one span over all its blocks; only a run that
// differs (or reaches past a buffer) is looked at block by block, so an
// unchanged row costs one comparison and a block is singled out at most once.
// A block's flag is the same as comparing its own spans row by row would give:
// a run's span is the concatenation of its blocks' spans in that row, so it is
// equal and inside both buffers exactly when all of theirs are.
// Returns whether any block was newly flagged (the runs are then stale).
bool compare_band_row(std::span<const std::uint8_t> frame, std::span<const std::uint8_t> previous, std::size_t row,
                      std::size_t stride, std::uint32_t width,
                      std::span<const std::pair<std::uint32_t, std::uint32_t>> runs, std::vector<char>& changed) {
  // 64-bit: one past the last column of a frame near 2^32 pixels wide.
  const auto x_bytes = [width](std::uint32_t column) {
    return std::size_t{4} * std::min(std::uint64_t{width}, std::uint64_t{dirty_block_size} * column);
  };
  bool flagged = false;
  for (const auto& [first, last] : runs) {
    if (compare_row(frame, previous, row, stride, x_bytes(first), x_bytes(last) - x_bytes(first)) == RowState::same) {
      continue;
    }
    for (std::uint32_t c = first; c < last; ++c) {
      if (compare_row(frame, previous, row, stride, x_bytes(c), x_bytes(c + 1) - x_bytes(c)) == RowState::same) {
        continue;
      }
      changed[c] = 1;
      flagged = true;
      // Often the rest of the run is equal: one comparison settles it.
      if (c + 1 < last && compare_row(frame, previous, row, stride, x_bytes(c + 1), x_bytes(last) - x_bytes(c + 1)) ==
                              RowState::same) {
        break;
      }
    }
  }
  return flagged;
}

void collect_runs(const std::vector<char>& changed, std::vector<std::pair<std::uint32_t, std::uint32_t>>& runs) {
  runs.clear();
  const auto columns = static_cast<std::uint32_t>(changed.size());
  for (std::uint32_t c = 0; c < columns;) {
    if (changed[c] != 0) {
      ++c;
      continue;
    }
    const std::uint32_t first = c;
    while (c < columns && changed[c] == 0) ++c;
    runs.emplace_back(first, c);
  }
}

}  // namespace

void DirtyTracker::reset() {
  previous_.clear();
  stride_ = 0;
  width_ = 0;
  height_ = 0;
}

void DirtyTracker::store(std::span<const std::uint8_t> frame, std::uint32_t width, std::uint32_t height,
                         std::size_t stride) {
  // Same length (the normal case): the allocation is reused as it is.
  previous_.resize(frame.size());
  if (!frame.empty()) std::memcpy(previous_.data(), frame.data(), frame.size());
  width_ = width;
  height_ = height;
  stride_ = stride;
}

void DirtyTracker::refresh_blocks(std::span<const std::uint8_t> frame,
                                  std::span<const std::pair<std::uint32_t, std::uint32_t>> blocks) {
  for (const auto& [column, row] : blocks) {
    const std::uint32_t x0 = dirty_block_size * column;
    const std::uint32_t y0 = dirty_block_size * row;
    const std::size_t span_bytes = std::size_t{4} * std::min(dirty_block_size, width_ - x0);
    const std::uint32_t bh = std::min(dirty_block_size, height_ - y0);
    for (std::uint32_t y = y0; y < y0 + bh; ++y) {
      std::size_t offset = 0;
      std::size_t end = 0;
      // A span that leaves the buffer compares as changed whatever is stored.
      if (__builtin_mul_overflow(std::size_t{y}, stride_, &offset) ||
          __builtin_add_overflow(offset, std::size_t{4} * x0, &offset) ||
          __builtin_add_overflow(offset, span_bytes, &end) || end > frame.size()) {
        break;
      }
      std::memcpy(previous_.data() + offset, frame.data() + offset, span_bytes);
    }
  }
}

std::vector<CaptureRect> blocks_to_rects(std::span<const std::pair<std::uint32_t, std::uint32_t>> blocks,
                                         std::uint32_t width, std::uint32_t height) {
  std::vector<CaptureRect> rects;
  rects.reserve(blocks.size());
  for (const auto& [column, row] : blocks) {
    const std::uint32_t x = dirty_block_size * column;
    const std::uint32_t y = dirty_block_size * row;
    rects.push_back(CaptureRect{x, y, std::min(dirty_block_size, width - x), std::min(dirty_block_size, height - y)});
  }
  return rects;
}

std::vector<CaptureRect> merge_touching_rects(std::vector<CaptureRect> rects) {
  std::vector<CaptureRect> merged;
  std::vector<bool> taken;
  for (;;) {
    bool any_merge = false;
    merged.clear();
    taken.assign(rects.size(), false);
    for (std::size_t i = 0; i < rects.size(); ++i) {
      if (taken[i]) continue;
      CaptureRect current = rects[i];
      for (std::size_t j = i + 1; j < rects.size(); ++j) {
        if (taken[j] || !touches(current, rects[j])) continue;
        current = bounding_box(current, rects[j]);
        taken[j] = true;
        any_merge = true;
      }
      merged.push_back(current);
    }
    rects.swap(merged);
    if (!any_merge) return rects;
  }
}

DirtyResult DirtyTracker::compare(std::span<const std::uint8_t> frame, std::uint32_t width, std::uint32_t height,
                                  std::size_t stride, const std::vector<char>* bands) {
  DirtyResult result;
  if (stride == 0) {
    result.full_refresh = !holds_frame();
    return result;
  }
  if (!holds_frame() || width != width_ || height != height_ || stride != stride_) {
    store(frame, width, height, stride);
    result.rects.push_back(CaptureRect{0, 0, width, height});
    result.changed_ratio = 1.0F;
    result.full_refresh = true;
    return result;
  }
  // A buffer of another length is stored whole, so it is compared whole.
  if (frame.size() != previous_.size()) bands = nullptr;

  const std::uint32_t columns = block_count(width);
  const std::uint32_t rows = block_count(height);
  const std::span<const std::uint8_t> previous(previous_);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> changed;
  // Band by band (one block row), row by row over the blocks not yet known
  // to differ; a band is done once every block in it differs.
  std::vector<char> band_changed(columns);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
  for (std::uint32_t r = 0; r < rows; ++r) {
    if (bands != nullptr && (*bands)[r] == 0) continue;
    const std::uint32_t y0 = dirty_block_size * r;
    const std::uint32_t bh = std::min(dirty_block_size, height - y0);
    std::fill(band_changed.begin(), band_changed.end(), char{0});
    runs.assign(1, {0, columns});
    for (std::uint32_t y = y0; y < y0 + bh && !runs.empty(); ++y) {
      if (compare_band_row(frame, previous, y, stride, width, runs, band_changed)) collect_runs(band_changed, runs);
    }
    for (std::uint32_t c = 0; c < columns; ++c) {
      if (band_changed[c] != 0) changed.emplace_back(c, r);
    }
  }

  const auto all_blocks = static_cast<float>(std::uint64_t{columns} * rows);
  result.changed_ratio = all_blocks > 0.0F ? static_cast<float>(changed.size()) / all_blocks : 0.0F;
  result.rects = merge_touching_rects(blocks_to_rects(changed, width, height));
  // Only block spans are ever compared, and those of unchanged blocks are
  // already equal, so refreshing the changed blocks makes the stored copy
  // compare exactly like a full copy would, at a fraction of the cost. When
  // most blocks changed one whole copy is faster; but a copy of bands that
  // were not compared would hide their changes from the next look.
  if (frame.size() == previous_.size() && (bands != nullptr || changed.size() * 2 <= std::size_t{columns} * rows)) {
    refresh_blocks(frame, changed);
  } else {
    store(frame, width, height, stride);
  }
  return result;
}

DirtyResult detect_dirty_rects(DirtyTracker& tracker, std::span<const std::uint8_t> frame, std::uint32_t width,
                               std::uint32_t height, std::size_t stride) {
  return tracker.compare(frame, width, height, stride, nullptr);
}

void block_rows_of(std::span<const RowSpan> rows, std::uint32_t height, std::vector<RowSpan>& bands) {
  bands.clear();
  const std::uint32_t count = block_count(height);
  // One pass over the block rows, marking those a span touches; a frame
  // taller than the marks reach (more than the capture's 16-bit heights)
  // is one band.
  std::array<std::uint64_t, (0xFFFF / dirty_block_size + 64) / 64> marked{};
  if (count > marked.size() * 64) {
    bands.push_back(RowSpan{0, height});
    return;
  }
  for (const RowSpan& span : rows) {
    const std::uint32_t end = std::min(span.end, height);
    if (span.first >= end) continue;
    const std::uint32_t last = (end - 1) / dirty_block_size;
    for (std::uint32_t band = span.first / dirty_block_size; band <= last; ++band) {
      marked[band / 64] |= std::uint64_t{1} << (band % 64);
    }
  }
  for (std::uint32_t band = 0; band < count; ++band) {
    if ((marked[band / 64] >> (band % 64) & 1U) == 0) continue;
    const std::uint32_t first = band * dirty_block_size;
    const std::uint32_t end = std::min(height, first + dirty_block_size);
    if (!bands.empty() && bands.back().end == first) {
      bands.back().end = end;
    } else {
      bands.push_back(RowSpan{first, end});
    }
  }
}

DirtyResult detect_dirty_rows(DirtyTracker& tracker, std::span<const std::uint8_t> frame, std::uint32_t width,
                              std::uint32_t height, std::size_t stride, std::span<const RowSpan> rows) {
  // The tracker's own flags, so a look allocates nothing more for them.
  std::vector<char>& compared = tracker.bands_;
  compared.assign(block_count(height), 0);
  for (const RowSpan& span : rows) {
    const std::uint32_t end = std::min(span.end, height);
    if (span.first >= end) continue;
    const std::uint32_t last = (end - 1) / dirty_block_size;
    for (std::uint32_t band = span.first / dirty_block_size; band <= last; ++band) compared[band] = 1;
  }
  const bool all = std::ranges::all_of(compared, [](char flag) { return flag != 0; });
  return tracker.compare(frame, width, height, stride, all ? nullptr : &compared);
}

}  // namespace kavlud::video
