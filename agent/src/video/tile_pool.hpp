#pragma once
// Encodes the independent tiles of one batch at the same time. Every tile
// is encoded by one encoder of its own at a time (kept from earlier tiles of
// its configuration, giving a fresh encoder's bytes; see TileEncoderCache) and
// the results come back in the order of the rectangles, so the batch is byte
// for byte what encoding them one after the other gives; only the wall time
// changes. The calling thread encodes
// too, alongside a few owned worker threads ("kavlud-vp9-tile").

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "video/capture_rect.hpp"
#include "video/tile_encoder.hpp"

namespace kavlud::video {

// The libvpx thread count for each encoder of a batch of `tiles` rectangles,
// the largest of `largest_pixels` pixels, run `parallel` at a time on
// `cores` cores. Small tiles get one thread: starting encoder threads costs
// more than they save there.
[[nodiscard]] unsigned encoder_threads_for_batch(std::size_t tiles, std::uint64_t largest_pixels, unsigned parallel,
                                                 unsigned cores);

// The encoders the capture threads of this process share: kept across
// capture restarts, with a helper thread (see TileEncoderCache).
[[nodiscard]] std::shared_ptr<TileEncoderCache> process_tile_encoders();

class TileEncodePool {
 public:
  // `parallel` tiles at most at a time (the caller counts as one; 0 means the
  // hardware threads, at most 8). Without `keep_encoders` every tile gets a
  // fresh encoder (the bytes are the same; benchmarks compare the two).
  // Throws std::system_error when a worker thread cannot start.
  explicit TileEncodePool(unsigned parallel = 0, bool keep_encoders = true);
  // Keeps its encoders in `encoders` (null: fresh encoders only), which may
  // outlive it and serve other pools.
  TileEncodePool(unsigned parallel, std::shared_ptr<TileEncoderCache> encoders);
  TileEncodePool(const TileEncodePool&) = delete;
  TileEncodePool& operator=(const TileEncodePool&) = delete;
  // Stops and joins the workers.
  ~TileEncodePool();

  [[nodiscard]] unsigned parallel() const { return parallel_; }
  // The kept encoders, or null without keep_encoders.
  [[nodiscard]] const TileEncoderCache* encoders() const { return encoders_.get(); }

  // Prepares the encoders of the small tiles a frame_width x frame_height
  // frame most often sends (a change inside one detection block or over the
  // edges of two or four, the heartbeat tile) as this pool would ask for
  // them, off the calling thread (see TileEncoderCache::warm). The strips of
  // a full refresh need no warming: a new frame size starts with one.
  void warm(std::uint32_t frame_width, std::uint32_t frame_height, float quality);

  // encode_dirty_tile for every rectangle: result i belongs to rects[i] and
  // is empty when that tile could not be encoded. Not for concurrent calls.
  [[nodiscard]] std::vector<std::optional<std::vector<std::uint8_t>>> encode(std::span<const std::uint8_t> frame,
                                                                            std::size_t stride,
                                                                            std::uint32_t frame_width,
                                                                            std::uint32_t frame_height,
                                                                            std::span<const CaptureRect> rects,
                                                                            float quality);

 private:
  struct Batch {
    std::span<const std::uint8_t> frame;
    std::size_t stride = 0;
    std::uint32_t frame_width = 0;
    std::uint32_t frame_height = 0;
    std::span<const CaptureRect> rects;
    float quality = 0;
    unsigned threads = 1;
    std::vector<std::optional<std::vector<std::uint8_t>>>* out = nullptr;
  };

  void worker_main();
  // Takes and encodes tiles of the current batch until none is left.
  void drain(const Batch& batch);

  unsigned parallel_ = 1;
  unsigned cores_ = 1;
  std::shared_ptr<TileEncoderCache> encoders_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable work_done_;
  Batch batch_;                    // guarded by mutex_
  std::uint64_t generation_ = 0;   // guarded by mutex_; a new batch bumps it
  std::size_t next_ = 0;           // guarded by mutex_
  std::size_t finished_ = 0;       // guarded by mutex_
  unsigned busy_workers_ = 0;      // guarded by mutex_
  bool stopping_ = false;          // guarded by mutex_
  std::vector<std::thread> workers_;
};

}  // namespace kavlud::video
