#pragma once
// VP9 tile encoding: every changed rectangle is sent as an independent VP9
// key frame from an encoder of its own, so the viewer can decode any tile
// without earlier state. Runs on the capture thread.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "video/capture_rect.hpp"

struct vpx_codec_ctx;

namespace kavlud::video {

// The quality the capture loop encodes tiles with.
inline constexpr float default_tile_quality = 1.75F;

// Target bitrate in kbps of one tw x th tile of a frame_width x frame_height
// frame: scaled from the nearest common screen resolution for the tile and
// for the whole frame, never under 512.
[[nodiscard]] std::uint32_t tile_target_bitrate(std::uint32_t tile_width, std::uint32_t tile_height,
                                                std::uint32_t frame_width, std::uint32_t frame_height, float quality);

struct QuantizerRange {
  std::uint32_t min_q = 0;
  std::uint32_t max_q = 0;

  friend bool operator==(const QuantizerRange&, const QuantizerRange&) = default;
};

// The encoder's quantiser range for a quality (0 gives 36..56, 2 or more
// gives 0..37).
[[nodiscard]] QuantizerRange quantizer_range(float quality);

// The hardware threads this process may run on: the CPUs of its affinity mask
// (a process kept to 2 cores, or a container given 2, counts 2), at most 8;
// 1 when the number cannot be obtained.
[[nodiscard]] unsigned hardware_thread_count();

// One compressed frame packet. `data` belongs to the encoder and is valid until
// the encoder is used again or destroyed.
struct EncodedPacket {
  std::span<const std::uint8_t> data;
  bool keyframe = false;
};

// One libvpx VP9 encoder configured for real-time single-frame tiles. Move
// only; destroys the codec context when it goes.
class TileEncoder {
 public:
  TileEncoder(TileEncoder&& other) noexcept;
  TileEncoder& operator=(TileEncoder&& other) noexcept;
  TileEncoder(const TileEncoder&) = delete;
  TileEncoder& operator=(const TileEncoder&) = delete;
  ~TileEncoder();

  [[nodiscard]] std::uint32_t width() const { return width_; }
  [[nodiscard]] std::uint32_t height() const { return height_; }

 private:
  friend std::expected<TileEncoder, std::string> create_tile_encoder(std::uint32_t, std::uint32_t, std::uint32_t,
                                                                     float, unsigned);
  friend std::expected<std::vector<EncodedPacket>, std::string> encode_tile_frame(TileEncoder&, std::int64_t,
                                                                                  std::span<const std::uint8_t>,
                                                                                  bool);
  friend class TileEncoderCache;
  TileEncoder();

  vpx_codec_ctx* context_ = nullptr;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

// Creates a VP9 encoder for even sizes of at least 2 x 2. Errors:
// "invalid dimensions {w}x{h}", "dimensions must be even ({w}x{h})",
// "libvpx Vp9 encoder unavailable", "vpx_codec_enc_config_default failed",
// "vpx_codec_enc_init_ver failed for {w}x{h}". `threads` is the encoder's
// worker thread count; 0 means hardware_thread_count() (callers that encode
// several tiles at once give each encoder fewer). The count changes only the
// time an encode takes, never its bytes.
[[nodiscard]] std::expected<TileEncoder, std::string> create_tile_encoder(std::uint32_t width, std::uint32_t height,
                                                                          std::uint32_t bitrate_kbps, float quality,
                                                                          unsigned threads = 0);

// Encodes one I420 frame (planes back to back, wrapped without copying) and
// returns its frame packets. Errors: "YUV buffer too small: {len} < {needed}",
// "vpx_img_wrap failed", "vpx_codec_encode failed".
[[nodiscard]] std::expected<std::vector<EncodedPacket>, std::string> encode_tile_frame(
    TileEncoder& encoder, std::int64_t presentation_time, std::span<const std::uint8_t> i420, bool force_keyframe);

// Encoders kept between tiles. Creating and destroying a VP9 encoder costs
// about as much as encoding a small tile (and far more for a large one, whose
// frame buffers fault in afresh), so encoders are kept per configuration
// (size, bitrate, quantiser range, threads) and each is used by one tile at a
// time. A kept encoder still gives every tile as a key frame, and after its
// first tile its quantiser range is pinned to the quantiser a fresh encoder
// of that configuration picks for its first frame, so what it writes is what
// a fresh encoder would write: the viewer decodes each tile alone, as before.
// The first reuses of each configuration are also encoded by a fresh encoder
// and compared; a configuration whose bytes differ even once, or whose
// quantiser cannot be pinned exactly, keeps fresh encoders from then on (and
// the tile sent is always the fresh encoder's while that is undecided).
// Thread-safe; encoders of one configuration are used side by side only when
// there are as many of them.
//
// With a helper thread (Limits::helper) the work that does not decide a
// tile's bytes leaves the encoding thread: the checks of reuses run there on
// a copy of the tile (the tile sent is the fresh encoder's, as above, so the
// check's outcome only decides later tiles), encoders that leave the cache
// are destroyed there, and it creates spare encoders ahead of need for the
// configurations that still need fresh ones. A spare has never encoded, so
// it is a fresh encoder and writes a fresh encoder's bytes. warm() prepares a
// configuration there before its first tile.
class TileEncoderCache {
 public:
  struct Limits {
    std::size_t max_encoders = 48;
    // The kept encoders' pixels together (their buffers grow with it): two
    // 3840 x 2160 frames' worth.
    std::uint64_t max_pixels = std::uint64_t{2} * 3840 * 2160;
    // Reuses of each configuration checked against a fresh encoder before
    // its kept encoders are trusted.
    unsigned verified_reuses = 2;
    // Checks, spares and destruction on a thread of the cache's own, which
    // ends after a second without work and starts again when work comes.
    bool helper = false;
    // When its last user leaves (see add_user), the encoders go and only
    // what was learnt of each configuration (its checks and pinned
    // quantiser) stays, so no memory is held while nothing captures.
    bool release_unused = false;
    // Spare encoders kept at most, and their pixels together (one 3840 x
    // 2160 frame's worth).
    std::size_t max_spares = 8;
    std::uint64_t max_spare_pixels = std::uint64_t{3840} * 2160;
  };
  struct Stats {
    std::uint64_t fresh_encoders = 0;  // encoders created
    std::uint64_t reused = 0;          // tiles sent from a kept encoder
    std::uint64_t mismatches = 0;      // checked reuses whose bytes differed
    std::size_t kept = 0;              // encoders idle in the cache now
    std::uint64_t kept_pixels = 0;
    std::uint64_t spares_used = 0;     // fresh encoders the helper had created
    std::uint64_t warmed = 0;          // configurations prepared by warm()
    std::size_t spares = 0;            // spare encoders waiting now
  };

  TileEncoderCache();
  explicit TileEncoderCache(Limits limits);
  TileEncoderCache(const TileEncoderCache&) = delete;
  TileEncoderCache& operator=(const TileEncoderCache&) = delete;
  ~TileEncoderCache();

  // One I420 frame of width x height as a key frame, as a fresh encoder
  // created with these arguments writes it. Errors as create_tile_encoder and
  // encode_tile_frame, and "the encoder produced no frame packet".
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode(std::uint32_t width,
                                                                              std::uint32_t height,
                                                                              std::uint32_t bitrate_kbps,
                                                                              float quality, unsigned threads,
                                                                              std::span<const std::uint8_t> i420);

  // Without a helper, nothing. With one, a configuration met for the first
  // time is prepared there: a fresh encoder encodes a plain tile of its size,
  // which fixes the quantiser its kept encoders are pinned to, and stays as a
  // kept encoder; a spare is made ready for the checks of its first reuses,
  // which still compare real tiles with fresh encoders. A configuration whose
  // quantiser turns out to depend on the picture keeps fresh encoders, as
  // above. Arguments as encode().
  void warm(std::uint32_t width, std::uint32_t height, std::uint32_t bitrate_kbps, float quality, unsigned threads);

  // Returns once the helper has nothing left to do (at once without one).
  void settle();

  // The users of a shared cache (the tile pools) come and go through these.
  void add_user();
  void drop_user();

  [[nodiscard]] Stats stats() const;

 private:
  struct Key {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bitrate = 0;
    float quality = 0;
    unsigned threads = 0;

    friend bool operator<(const Key& a, const Key& b) {
      return std::tie(a.width, a.height, a.bitrate, a.quality, a.threads) <
             std::tie(b.width, b.height, b.bitrate, b.quality, b.threads);
    }
  };
  enum class Trust { unknown, checking, trusted, fresh_only };
  // An encoder with its quantiser pinned and the next presentation time it
  // is given (each frame one tick after the last, as a fresh encoder's first).
  struct Kept {
    TileEncoder encoder;
    std::int64_t next_pts = 0;
  };
  struct Config {
    Trust trust = Trust::unknown;
    std::uint32_t pinned_q = 0;  // valid from checking on
    unsigned checked = 0;        // reuses compared so far
    std::uint64_t last_use = 0;
    std::vector<Kept> idle;
    std::vector<TileEncoder> spare;  // never used
    bool spare_asked = false;        // the helper has a spare to make
    bool check_running = false;      // the helper checks a reuse now
    bool warming = false;            // the helper prepares it now
  };
  // Work for the helper thread.
  struct Job {
    enum class Kind { spare, check, warm, destroy };
    Kind kind = Kind::destroy;
    Key key;
    std::optional<Kept> kept;            // check: the reused encoder
    std::vector<std::uint8_t> i420;      // check: the tile
    std::vector<std::uint8_t> expected;  // check: the fresh encoder's bytes
    std::vector<Kept> gone;              // destroy
  };

  // A new encoder of `key` encodes `i420`; returns it with its bytes and the
  // quantiser it chose (nothing when that cannot be pinned exactly).
  struct FreshResult {
    TileEncoder encoder;
    std::vector<std::uint8_t> bytes;
    std::optional<std::uint32_t> quantizer;
  };
  // `spare` (a never used encoder of `key`) is used when given.
  [[nodiscard]] static std::expected<FreshResult, std::string> encode_fresh(const Key& key,
                                                                           std::span<const std::uint8_t> i420,
                                                                           std::optional<TileEncoder> spare = {});
  [[nodiscard]] static std::expected<std::vector<std::uint8_t>, std::string> encode_kept(
      Kept& kept, std::span<const std::uint8_t> i420);
  [[nodiscard]] static bool pin(const Key& key, TileEncoder& encoder, std::uint32_t quantizer);

  // Returns an encoder to its configuration's idle list and moves the
  // encoders over the limits into `evicted` (least recently used first).
  void keep_locked(const Key& key, Kept kept, std::vector<Kept>& evicted);
  // Asks the helper for a spare of `key` when it has none and none is coming.
  void ask_spare_locked(const Key& key, Config& config);
  // Hands evicted encoders to the helper; without one they stay in
  // `evicted` and go with it.
  void dispose_locked(std::vector<Kept>& evicted);
  void post_locked(Job job);
  void helper_main();
  void run_check(Job& job);
  void run_spare(const Key& key);
  void run_warm(const Key& key);

  Limits limits_;
  bool helped_ = false;  // a helper thread runs
  mutable std::mutex mutex_;
  std::map<Key, Config> configs_;  // guarded by mutex_
  std::uint64_t clock_ = 0;        // guarded by mutex_
  Stats stats_;                    // guarded by mutex_
  std::uint64_t spare_pixels_ = 0;  // guarded by mutex_
  std::deque<Job> jobs_;            // guarded by mutex_
  bool helper_busy_ = false;        // guarded by mutex_
  bool helper_running_ = false;     // guarded by mutex_
  bool stopping_ = false;           // guarded by mutex_
  std::size_t users_ = 0;           // guarded by mutex_
  std::condition_variable jobs_ready_;
  std::condition_variable jobs_done_;
  std::thread helper_;  // guarded by mutex_
};

// Encodes `rect` of a BGRA frame (rounded down to even size) as one VP9 key
// frame and returns its bytes; nothing for a rectangle under 2 x 2 or when
// libvpx fails (the first failure of the process is logged). Rows past the
// end of `frame` are encoded black. `threads` as for create_tile_encoder.
// With a `cache` the encoder comes from it (the bytes stay the same).
[[nodiscard]] std::optional<std::vector<std::uint8_t>> encode_dirty_tile(std::span<const std::uint8_t> frame,
                                                                         std::size_t stride, std::uint32_t frame_width,
                                                                         std::uint32_t frame_height, CaptureRect rect,
                                                                         float quality, unsigned threads = 0,
                                                                         TileEncoderCache* cache = nullptr);

}  // namespace kavlud::video
