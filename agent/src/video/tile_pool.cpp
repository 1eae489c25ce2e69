#include "video/tile_pool.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/thread_name.hpp"
#include "video/capture_pacing.hpp"
#include "video/dirty.hpp"
#include "video/tile_encoder.hpp"

namespace kavlud::video {
namespace {

constexpr unsigned max_parallel = 8;
// Below this many pixels an encoder's own threads only add start-up cost
// (measured: a 64 x 64 or 128 x 128 key frame is no faster with 8 threads).
constexpr std::uint64_t small_tile_pixels = 256 * 256;

}  // namespace

unsigned encoder_threads_for_batch(std::size_t tiles, std::uint64_t largest_pixels, unsigned parallel,
                                   unsigned cores) {
  if (largest_pixels < small_tile_pixels) return 1;
  cores = std::max(cores, 1U);
  const auto at_once = static_cast<unsigned>(std::clamp<std::size_t>(tiles, 1, std::max(parallel, 1U)));
  return std::max(1U, cores / at_once);
}

std::shared_ptr<TileEncoderCache> process_tile_encoders() {
  static const std::shared_ptr<TileEncoderCache> encoders = [] {
    TileEncoderCache::Limits limits;
    limits.helper = true;
    limits.release_unused = true;
    return std::make_shared<TileEncoderCache>(limits);
  }();
  return encoders;
}

TileEncodePool::TileEncodePool(unsigned parallel, bool keep_encoders)
    : TileEncodePool(parallel, keep_encoders ? std::make_shared<TileEncoderCache>() : nullptr) {}

TileEncodePool::TileEncodePool(unsigned parallel, std::shared_ptr<TileEncoderCache> encoders)
    : parallel_(parallel == 0 ? hardware_thread_count() : std::min(parallel, max_parallel)),
      cores_(hardware_thread_count()),
      encoders_(std::move(encoders)) {
  if (encoders_ != nullptr) encoders_->add_user();
  workers_.reserve(parallel_ - 1);
  try {
    for (unsigned i = 1; i < parallel_; ++i) workers_.emplace_back([this] { worker_main(); });
  } catch (...) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& t : workers_) t.join();
    if (encoders_ != nullptr) encoders_->drop_user();
    throw;
  }
}

TileEncodePool::~TileEncodePool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (std::thread& t : workers_) t.join();
  if (encoders_ != nullptr) encoders_->drop_user();
}

void TileEncodePool::warm(std::uint32_t frame_width, std::uint32_t frame_height, float quality) {
  if (encoders_ == nullptr || frame_width < 2 || frame_height < 2) return;
  const float q = std::fmin(std::fmax(quality, 0.25F), 2.0F);
  auto warm_tiles = [&](std::span<const CaptureRect> rects) {
    std::uint64_t largest = 0;
    for (const CaptureRect& r : rects) largest = std::max(largest, std::uint64_t{r.width} * r.height);
    const unsigned threads = encoder_threads_for_batch(rects.size(), largest, parallel_, cores_);
    for (const CaptureRect& r : rects) {
      const std::uint32_t tw = r.width & ~std::uint32_t{1};
      const std::uint32_t th = r.height & ~std::uint32_t{1};
      encoders_->warm(tw, th, tile_target_bitrate(tw, th, frame_width, frame_height, quality), q, threads);
    }
  };
  // A change inside one block, and one over the edges of two or four.
  constexpr std::uint32_t b = dirty_block_size;
  for (const auto& [w, h] : {std::pair{b, b}, std::pair{2 * b, b}, std::pair{b, 2 * b}, std::pair{2 * b, 2 * b}}) {
    const CaptureRect rect{0, 0, std::min(w, frame_width), std::min(h, frame_height)};
    warm_tiles(std::span(&rect, 1));
  }
  const CaptureRect heartbeat = heartbeat_rect(frame_width, frame_height);
  warm_tiles(std::span(&heartbeat, 1));
}

void TileEncodePool::drain(const Batch& batch) {
  std::unique_lock lock(mutex_);
  while (next_ < batch.rects.size()) {
    const std::size_t index = next_++;
    lock.unlock();
    auto tile = encode_dirty_tile(batch.frame, batch.stride, batch.frame_width, batch.frame_height,
                                  batch.rects[index], batch.quality, batch.threads, encoders_.get());
    // Each index is written by exactly one thread; the lock below orders it
    // before the caller's read.
    (*batch.out)[index] = std::move(tile);
    lock.lock();
    ++finished_;
  }
  if (finished_ == batch.rects.size()) work_done_.notify_all();
}

void TileEncodePool::worker_main() {
  name_this_thread("vp9-tile");
  std::uint64_t seen = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    work_ready_.wait(lock, [&] { return stopping_ || generation_ != seen; });
    if (stopping_) return;
    seen = generation_;
    const Batch batch = batch_;
    ++busy_workers_;
    lock.unlock();
    drain(batch);
    lock.lock();
    --busy_workers_;
    work_done_.notify_all();
  }
}

std::vector<std::optional<std::vector<std::uint8_t>>> TileEncodePool::encode(std::span<const std::uint8_t> frame,
                                                                            std::size_t stride,
                                                                            std::uint32_t frame_width,
                                                                            std::uint32_t frame_height,
                                                                            std::span<const CaptureRect> rects,
                                                                            float quality) {
  std::vector<std::optional<std::vector<std::uint8_t>>> out(rects.size());
  if (rects.empty()) return out;
  std::uint64_t largest = 0;
  for (const CaptureRect& r : rects) largest = std::max(largest, std::uint64_t{r.width} * r.height);
  Batch batch{frame, stride, frame_width, frame_height, rects, quality,
              encoder_threads_for_batch(rects.size(), largest, parallel_, cores_), &out};
  if (rects.size() == 1 || workers_.empty()) {
    for (std::size_t i = 0; i < rects.size(); ++i) {
      out[i] = encode_dirty_tile(frame, stride, frame_width, frame_height, rects[i], quality, batch.threads,
                                 encoders_.get());
    }
    return out;
  }
  {
    std::lock_guard lock(mutex_);
    batch_ = batch;
    next_ = 0;
    finished_ = 0;
    ++generation_;
  }
  work_ready_.notify_all();
  drain(batch);
  std::unique_lock lock(mutex_);
  // Every tile is done and no worker still holds the batch (it points into
  // this frame's `out`), so the next batch starts clean.
  work_done_.wait(lock, [&] { return finished_ == rects.size() && busy_workers_ == 0; });
  return out;
}

}  // namespace kavlud::video
