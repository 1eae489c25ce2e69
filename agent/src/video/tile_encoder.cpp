#include "video/tile_encoder.hpp"

#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>
#include <vpx/vpx_image.h>

#include <sched.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>

#include "common/log.hpp"
#include "common/thread_name.hpp"
#include "video/convert.hpp"
#include "metrics/stage_times.hpp"

namespace kavlud::video {
namespace {

struct ResolutionRate {
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t kbps;
};

// Common screen resolutions and the bitrate that suits each one.
constexpr std::array<ResolutionRate, 12> bitrate_table{{
    {640, 480, 400},
    {800, 600, 500},
    {1024, 768, 800},
    {1280, 720, 1000},
    {1366, 768, 1100},
    {1440, 900, 1300},
    {1600, 900, 1500},
    {1920, 1080, 2073},
    {2048, 1080, 2200},
    {2560, 1440, 3000},
    {3440, 1440, 4000},
    {3840, 2160, 5000},
}};

constexpr unsigned max_encoder_threads = 8;

// Negative and NaN give 0, anything at or past 2^32 the maximum.
std::uint32_t saturate_u32(float v) {
  if (!(v > 0.0F)) return 0;
  if (v >= 4294967296.0F) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

std::uint32_t saturating_product(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t p = std::uint64_t{a} * b;
  return p > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(p);
}

// The table row nearest to `pixels`; on a tie the earlier (smaller) row.
const ResolutionRate& nearest_row(std::uint32_t pixels) {
  const ResolutionRate* best = &bitrate_table.front();
  std::uint64_t best_distance = std::numeric_limits<std::uint64_t>::max();
  for (const ResolutionRate& row : bitrate_table) {
    const std::uint64_t row_pixels = std::uint64_t{row.width} * row.height;
    const std::uint64_t distance = row_pixels > pixels ? row_pixels - pixels : pixels - row_pixels;
    if (distance < best_distance) {
      best = &row;
      best_distance = distance;
    }
  }
  return *best;
}

// The nearest row's rate scaled by the pixel count, then by the quality.
std::uint32_t scaled_rate(std::uint32_t pixels, float q) {
  const ResolutionRate& row = nearest_row(pixels);
  const auto row_pixels = static_cast<float>(row.width * row.height);
  const std::uint32_t by_size =
      saturate_u32(std::round(static_cast<float>(row.kbps) * (static_cast<float>(pixels) / row_pixels)));
  return saturate_u32(std::round(static_cast<float>(by_size) * q));
}

float clamped_bitrate_quality(float quality) { return std::fmin(std::fmax(quality, 0.25F), 2.0F); }

// Tile failures leave a tile out of its batch, which the viewer only sees as
// a stale area; the first one of the process is logged so it can be found.
void log_first_failure(std::uint32_t width, std::uint32_t height, std::string_view what) {
  static std::atomic<bool> logged{false};
  if (logged.exchange(true)) return;
  log_line("capture", fmt::format("VP9 tile encoding failed for {}x{}: {}", width, height, what));
}

unsigned encoder_thread_count(unsigned threads);

// The configuration of a tile encoder on top of libvpx's defaults.
void fill_tile_config(vpx_codec_enc_cfg_t& cfg, std::uint32_t width, std::uint32_t height, std::uint32_t bitrate_kbps,
                      QuantizerRange range, unsigned threads) {
  cfg.g_w = width;
  cfg.g_h = height;
  cfg.g_timebase.num = 1;
  cfg.g_timebase.den = 1000;
  cfg.rc_target_bitrate = std::max(bitrate_kbps, std::uint32_t{1});
  cfg.g_lag_in_frames = 0;
  cfg.g_threads = encoder_thread_count(threads);
  cfg.rc_dropframe_thresh = 0;
  cfg.kf_mode = VPX_KF_DISABLED;
  cfg.kf_min_dist = 0;
  cfg.kf_max_dist = 90;
  cfg.g_error_resilient = VPX_ERROR_RESILIENT_DEFAULT;
  cfg.rc_undershoot_pct = 95;
  cfg.rc_end_usage = VPX_CBR;
  cfg.rc_min_quantizer = range.min_q;
  cfg.rc_max_quantizer = range.max_q;
}

}  // namespace

unsigned hardware_thread_count() {
  // std::thread::hardware_concurrency counts every CPU of the machine, also
  // where this process may use only a few: encoders set up for 8 threads on
  // 2 cores only cost more to create and run.
  cpu_set_t set;
  CPU_ZERO(&set);
  int n = 0;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) n = CPU_COUNT(&set);
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(static_cast<unsigned>(std::max(n, 1)), 1U, max_encoder_threads);
}

namespace {
unsigned encoder_thread_count(unsigned threads) {
  return threads == 0 ? hardware_thread_count() : std::min(threads, max_encoder_threads);
}
}  // namespace

std::uint32_t tile_target_bitrate(std::uint32_t tile_width, std::uint32_t tile_height, std::uint32_t frame_width,
                                  std::uint32_t frame_height, float quality) {
  const float q = clamped_bitrate_quality(quality);
  const std::uint32_t tile_pixels = saturating_product(tile_width, tile_height);
  const std::uint32_t frame_pixels =
      saturating_product(std::max(frame_width, tile_width), std::max(frame_height, tile_height));
  const std::uint32_t tile_rate = scaled_rate(tile_pixels, q);
  const std::uint32_t display_rate = scaled_rate(frame_pixels, q);
  return std::max({tile_rate, display_rate / 4, std::uint32_t{512}});
}

QuantizerRange quantizer_range(float quality) {
  const float q = std::fmin(std::fmax(quality, 0.0F), 2.0F);
  const std::uint32_t n = std::min(static_cast<std::uint32_t>(q * 100.0F), std::uint32_t{200});
  const float t = static_cast<float>(n) / 200.0F;
  QuantizerRange range;
  range.min_q = std::min(saturate_u32(std::round(36.0F * (1.0F - t))), std::uint32_t{36});
  range.max_q = std::clamp(saturate_u32(std::round(37.0F * t + 56.0F * (1.0F - t))), std::uint32_t{37},
                           std::uint32_t{56});
  return range;
}

TileEncoder::TileEncoder() : context_(new vpx_codec_ctx_t{}) {}

TileEncoder::TileEncoder(TileEncoder&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)), width_(other.width_), height_(other.height_) {}

TileEncoder& TileEncoder::operator=(TileEncoder&& other) noexcept {
  if (this != &other) {
    TileEncoder gone(std::move(*this));
    context_ = std::exchange(other.context_, nullptr);
    width_ = other.width_;
    height_ = other.height_;
  }
  return *this;
}

TileEncoder::~TileEncoder() {
  if (context_ == nullptr) return;
  // A context whose initialisation failed has no interface and nothing to free.
  if (context_->iface != nullptr) vpx_codec_destroy(context_);
  delete context_;
}

std::expected<TileEncoder, std::string> create_tile_encoder(std::uint32_t width, std::uint32_t height,
                                                            std::uint32_t bitrate_kbps, float quality,
                                                            unsigned threads) {
  if (width < 2 || height < 2) return std::unexpected(fmt::format("invalid dimensions {}x{}", width, height));
  if (width % 2 != 0 || height % 2 != 0) {
    return std::unexpected(fmt::format("dimensions must be even ({}x{})", width, height));
  }
  vpx_codec_iface_t* iface = vpx_codec_vp9_cx();
  if (iface == nullptr) return std::unexpected(std::string("libvpx Vp9 encoder unavailable"));

  vpx_codec_enc_cfg_t cfg{};
  if (vpx_codec_enc_config_default(iface, &cfg, 0) != VPX_CODEC_OK) {
    return std::unexpected(std::string("vpx_codec_enc_config_default failed"));
  }
  fill_tile_config(cfg, width, height, bitrate_kbps, quantizer_range(quality), threads);

  TileEncoder encoder;
  if (vpx_codec_enc_init(encoder.context_, iface, &cfg, 0) != VPX_CODEC_OK) {
    return std::unexpected(fmt::format("vpx_codec_enc_init_ver failed for {}x{}", width, height));
  }
  encoder.width_ = width;
  encoder.height_ = height;
  // Tuning only: a control the library refuses leaves its default in place.
  static_cast<void>(vpx_codec_control(encoder.context_, VP8E_SET_CPUUSED, 4));
  static_cast<void>(vpx_codec_control(encoder.context_, VP9E_SET_ROW_MT, 1U));
  static_cast<void>(vpx_codec_control(encoder.context_, VP9E_SET_TILE_COLUMNS, 4));
  return encoder;
}

std::expected<std::vector<EncodedPacket>, std::string> encode_tile_frame(TileEncoder& encoder,
                                                                         std::int64_t presentation_time,
                                                                         std::span<const std::uint8_t> i420,
                                                                         bool force_keyframe) {
  const std::size_t needed = std::size_t{encoder.width_} * encoder.height_ * 3 / 2;
  if (i420.size() < needed) return std::unexpected(fmt::format("YUV buffer too small: {} < {}", i420.size(), needed));
  vpx_image_t image{};
  // libvpx only reads the planes of an input image.
  if (vpx_img_wrap(&image, VPX_IMG_FMT_I420, encoder.width_, encoder.height_, 1,
                   const_cast<std::uint8_t*>(i420.data())) == nullptr) {
    return std::unexpected(std::string("vpx_img_wrap failed"));
  }
  const vpx_enc_frame_flags_t flags = force_keyframe ? VPX_EFLAG_FORCE_KF : 0;
  if (vpx_codec_encode(encoder.context_, &image, presentation_time, 1, flags, VPX_DL_REALTIME) != VPX_CODEC_OK) {
    return std::unexpected(std::string("vpx_codec_encode failed"));
  }
  std::vector<EncodedPacket> packets;
  vpx_codec_iter_t iter = nullptr;
  while (const vpx_codec_cx_pkt_t* packet = vpx_codec_get_cx_data(encoder.context_, &iter)) {
    if (packet->kind != VPX_CODEC_CX_FRAME_PKT) continue;
    packets.push_back(EncodedPacket{
        std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(packet->data.frame.buf), packet->data.frame.sz),
        (packet->data.frame.flags & VPX_FRAME_IS_KEY) != 0});
  }
  return packets;
}

std::optional<std::vector<std::uint8_t>> encode_dirty_tile(std::span<const std::uint8_t> frame, std::size_t stride,
                                                           std::uint32_t frame_width, std::uint32_t frame_height,
                                                           CaptureRect rect, float quality, unsigned threads,
                                                           TileEncoderCache* cache) {
  if (rect.width < 2 || rect.height < 2) return std::nullopt;
  const std::uint32_t tw = rect.width & ~std::uint32_t{1};
  const std::uint32_t th = rect.height & ~std::uint32_t{1};
  const std::size_t row_bytes = std::size_t{tw} * 4;
  // The planes are converted straight from the frame when the whole
  // rectangle lies inside it; otherwise from a copy whose rows past the end
  // of the frame stay zero (black). Both give the same planes. The buffers
  // are the thread's own and keep their storage from tile to tile, so large
  // tiles do not fault in fresh pages every time.
  thread_local std::vector<std::uint8_t> tile;
  thread_local std::vector<std::uint8_t> i420;
  std::size_t first = 0;
  std::size_t rect_end = 0;
  const bool inside = stride >= row_bytes && !__builtin_mul_overflow(std::size_t{rect.y}, stride, &first) &&
                      !__builtin_add_overflow(first, std::size_t{rect.x} * 4, &first) &&
                      !__builtin_mul_overflow(std::size_t{th - 1}, stride, &rect_end) &&
                      !__builtin_add_overflow(rect_end, first, &rect_end) &&
                      !__builtin_add_overflow(rect_end, row_bytes, &rect_end) && rect_end <= frame.size();
  metrics::StageTimer convert_timer(metrics::Stage::convert);
  if (inside) {
    bgra_to_i420(tw, th, stride, frame.subspan(first), i420);
  } else {
    tile.assign(row_bytes * th, 0);
    std::size_t source = 0;
    bool in_range = !__builtin_mul_overflow(std::size_t{rect.y}, stride, &source) &&
                    !__builtin_add_overflow(source, std::size_t{rect.x} * 4, &source);
    for (std::uint32_t row = 0; in_range && row < th; ++row) {
      std::size_t end = 0;
      if (__builtin_add_overflow(source, row_bytes, &end) || end > frame.size()) break;
      std::memcpy(tile.data() + row * row_bytes, frame.data() + source, row_bytes);
      in_range = !__builtin_add_overflow(source, stride, &source);
    }
    bgra_to_i420(tw, th, row_bytes, tile, i420);
  }
  convert_timer.stop();
  const metrics::StageTimer encode_timer(metrics::Stage::encode);

  const float q = clamped_bitrate_quality(quality);
  const std::uint32_t bitrate = tile_target_bitrate(tw, th, frame_width, frame_height, quality);
  if (cache != nullptr) {
    auto bytes = cache->encode(tw, th, bitrate, q, threads, i420);
    if (!bytes) {
      log_first_failure(tw, th, bytes.error());
      return std::nullopt;
    }
    return std::move(*bytes);
  }
  auto encoder = create_tile_encoder(tw, th, bitrate, q, threads);
  if (!encoder) {
    log_first_failure(tw, th, encoder.error());
    return std::nullopt;
  }
  auto packets = encode_tile_frame(*encoder, 0, i420, true);
  if (!packets) {
    log_first_failure(tw, th, packets.error());
    return std::nullopt;
  }
  if (packets->empty()) {
    log_first_failure(tw, th, "the encoder produced no frame packet");
    return std::nullopt;
  }
  const std::span<const std::uint8_t> last = packets->back().data;
  return std::vector<std::uint8_t>(last.begin(), last.end());
}

namespace {

// The libvpx quantiser (0..63) whose quantiser index is `index`, when there
// is one: only then does pinning the range to it reproduce the index.
std::optional<std::uint32_t> quantizer_of_index(int index) {
  if (index == 255) return 63;
  if (index < 0 || index > 248 || index % 4 != 0) return std::nullopt;
  return static_cast<std::uint32_t>(index / 4);
}

std::expected<std::vector<std::uint8_t>, std::string> last_frame_bytes(
    const std::expected<std::vector<EncodedPacket>, std::string>& packets) {
  if (!packets) return std::unexpected(packets.error());
  if (packets->empty()) return std::unexpected(std::string("the encoder produced no frame packet"));
  const std::span<const std::uint8_t> last = packets->back().data;
  return std::vector<std::uint8_t>(last.begin(), last.end());
}

void log_first_mismatch(std::uint32_t width, std::uint32_t height) {
  static std::atomic<bool> logged{false};
  if (logged.exchange(true)) return;
  log_line("capture", fmt::format("a kept VP9 encoder differed from a fresh one for {}x{}; that size keeps fresh "
                                  "encoders",
                                  width, height));
}

}  // namespace

TileEncoderCache::TileEncoderCache() : TileEncoderCache(Limits{}) {}

TileEncoderCache::TileEncoderCache(Limits limits) : limits_(limits), helped_(limits.helper) {}

TileEncoderCache::~TileEncoderCache() {
  std::thread helper;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    helper = std::move(helper_);
  }
  jobs_ready_.notify_all();
  if (helper.joinable()) helper.join();
}

void TileEncoderCache::add_user() {
  std::lock_guard lock(mutex_);
  ++users_;
}

void TileEncoderCache::drop_user() {
  std::vector<Kept> gone;
  std::vector<TileEncoder> spares;
  {
    std::lock_guard lock(mutex_);
    if (users_ > 0) --users_;
    if (users_ > 0 || !limits_.release_unused) return;
    for (auto& [key, config] : configs_) {
      for (Kept& k : config.idle) gone.push_back(std::move(k));
      for (TileEncoder& e : config.spare) spares.push_back(std::move(e));
      config.idle.clear();
      config.spare.clear();
    }
    stats_.kept = 0;
    stats_.kept_pixels = 0;
    stats_.spares = 0;
    spare_pixels_ = 0;
  }
  // Destroyed here, outside the lock.
}

TileEncoderCache::Stats TileEncoderCache::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

void TileEncoderCache::settle() {
  std::unique_lock lock(mutex_);
  jobs_done_.wait(lock, [&] { return !helped_ || (jobs_.empty() && !helper_busy_); });
}

std::expected<TileEncoderCache::FreshResult, std::string> TileEncoderCache::encode_fresh(
    const Key& key, std::span<const std::uint8_t> i420, std::optional<TileEncoder> spare) {
  if (!spare) {
    auto encoder = create_tile_encoder(key.width, key.height, key.bitrate, key.quality, key.threads);
    if (!encoder) return std::unexpected(encoder.error());
    spare.emplace(std::move(*encoder));
  }
  FreshResult result{std::move(*spare), {}, std::nullopt};
  auto bytes = last_frame_bytes(encode_tile_frame(result.encoder, 0, i420, true));
  if (!bytes) return std::unexpected(bytes.error());
  result.bytes = std::move(*bytes);
  int index = -1;
  if (vpx_codec_control(result.encoder.context_, VP8E_GET_LAST_QUANTIZER, &index) == VPX_CODEC_OK) {
    result.quantizer = quantizer_of_index(index);
  }
  return result;
}

std::expected<std::vector<std::uint8_t>, std::string> TileEncoderCache::encode_kept(
    Kept& kept, std::span<const std::uint8_t> i420) {
  const std::int64_t pts = kept.next_pts++;
  return last_frame_bytes(encode_tile_frame(kept.encoder, pts, i420, true));
}

bool TileEncoderCache::pin(const Key& key, TileEncoder& encoder, std::uint32_t quantizer) {
  vpx_codec_enc_cfg_t cfg{};
  if (vpx_codec_enc_config_default(vpx_codec_vp9_cx(), &cfg, 0) != VPX_CODEC_OK) return false;
  fill_tile_config(cfg, key.width, key.height, key.bitrate, QuantizerRange{quantizer, quantizer}, key.threads);
  return vpx_codec_enc_config_set(encoder.context_, &cfg) == VPX_CODEC_OK;
}

void TileEncoderCache::keep_locked(const Key& key, Kept kept, std::vector<Kept>& evicted) {
  configs_[key].idle.push_back(std::move(kept));
  stats_.kept += 1;
  stats_.kept_pixels += std::uint64_t{key.width} * key.height;
  while (stats_.kept > limits_.max_encoders || stats_.kept_pixels > limits_.max_pixels) {
    auto oldest = configs_.end();
    for (auto it = configs_.begin(); it != configs_.end(); ++it) {
      if (!it->second.idle.empty() && (oldest == configs_.end() || it->second.last_use < oldest->second.last_use)) {
        oldest = it;
      }
    }
    if (oldest == configs_.end()) break;
    evicted.push_back(std::move(oldest->second.idle.back()));
    oldest->second.idle.pop_back();
    stats_.kept -= 1;
    stats_.kept_pixels -= std::uint64_t{oldest->first.width} * oldest->first.height;
  }
}

void TileEncoderCache::post_locked(Job job) {
  jobs_.push_back(std::move(job));
  if (!helper_running_ && !stopping_) {
    // A helper that ended for want of work has unlocked for the last time.
    if (helper_.joinable()) helper_.join();
    helper_ = std::thread([this] { helper_main(); });
    helper_running_ = true;
  }
  jobs_ready_.notify_one();
}

void TileEncoderCache::ask_spare_locked(const Key& key, Config& config) {
  if (!helped_ || limits_.max_spares == 0 || config.spare_asked || !config.spare.empty()) return;
  if (std::uint64_t{key.width} * key.height > limits_.max_spare_pixels) return;
  config.spare_asked = true;
  Job job;
  job.kind = Job::Kind::spare;
  job.key = key;
  post_locked(std::move(job));
}

void TileEncoderCache::dispose_locked(std::vector<Kept>& evicted) {
  if (!helped_ || evicted.empty()) return;
  Job job;
  job.kind = Job::Kind::destroy;
  job.gone = std::move(evicted);
  evicted.clear();
  post_locked(std::move(job));
}

void TileEncoderCache::helper_main() {
  name_this_thread("vp9-warm");
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!jobs_ready_.wait_for(lock, std::chrono::seconds(1), [&] { return stopping_ || !jobs_.empty(); })) {
      // A second without work: the next job starts a new helper.
      helper_running_ = false;
      return;
    }
    if (stopping_) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    helper_busy_ = true;
    lock.unlock();
    switch (job.kind) {
      case Job::Kind::spare:
        run_spare(job.key);
        break;
      case Job::Kind::check:
        run_check(job);
        break;
      case Job::Kind::warm:
        run_warm(job.key);
        break;
      case Job::Kind::destroy:
        break;
    }
    // What the job still holds (encoders that were not kept) goes here, off
    // the encoding threads.
    job = Job{};
    lock.lock();
    helper_busy_ = false;
    if (jobs_.empty()) jobs_done_.notify_all();
  }
}

void TileEncoderCache::run_spare(const Key& key) {
  auto encoder = create_tile_encoder(key.width, key.height, key.bitrate, key.quality, key.threads);
  std::vector<TileEncoder> dropped;
  std::lock_guard lock(mutex_);
  Config& config = configs_[key];
  config.spare_asked = false;
  if (!encoder) return;
  const std::uint64_t pixels = std::uint64_t{key.width} * key.height;
  // Room for it: the spares of the configurations used longest ago go first.
  while (stats_.spares + 1 > limits_.max_spares || spare_pixels_ + pixels > limits_.max_spare_pixels) {
    auto oldest = configs_.end();
    for (auto it = configs_.begin(); it != configs_.end(); ++it) {
      if (!it->second.spare.empty() && (oldest == configs_.end() || it->second.last_use < oldest->second.last_use)) {
        oldest = it;
      }
    }
    if (oldest == configs_.end()) return;
    dropped.push_back(std::move(oldest->second.spare.back()));
    oldest->second.spare.pop_back();
    stats_.spares -= 1;
    spare_pixels_ -= std::uint64_t{oldest->first.width} * oldest->first.height;
  }
  config.spare.push_back(std::move(*encoder));
  stats_.spares += 1;
  spare_pixels_ += pixels;
}

void TileEncoderCache::run_check(Job& job) {
  auto bytes = encode_kept(*job.kept, job.i420);
  std::vector<Kept> evicted;
  std::lock_guard lock(mutex_);
  Config& config = configs_[job.key];
  config.check_running = false;
  if (config.trust != Trust::checking && config.trust != Trust::trusted) return;
  const bool same = bytes.has_value() && *bytes == job.expected;
  if (!same) {
    stats_.mismatches += 1;
    config.trust = Trust::fresh_only;
    for (Kept& k : config.idle) evicted.push_back(std::move(k));
    stats_.kept -= config.idle.size();
    stats_.kept_pixels -= std::uint64_t{job.key.width} * job.key.height * config.idle.size();
    config.idle.clear();
    log_first_mismatch(job.key.width, job.key.height);
    ask_spare_locked(job.key, config);
    dispose_locked(evicted);
    return;
  }
  if (config.trust == Trust::checking && ++config.checked >= limits_.verified_reuses) config.trust = Trust::trusted;
  keep_locked(job.key, std::move(*job.kept), evicted);
  job.kept.reset();
  dispose_locked(evicted);
}

void TileEncoderCache::run_warm(const Key& key) {
  {
    // A tile of this configuration may have come first.
    std::lock_guard lock(mutex_);
    Config& config = configs_[key];
    if (config.trust != Trust::unknown) {
      config.warming = false;
      return;
    }
  }
  // A plain mid-grey tile: the quantiser of a fresh encoder's first frame
  // comes from its rate settings, not from the picture.
  std::vector<std::uint8_t> plain(std::size_t{key.width} * key.height * 3 / 2, 128);
  auto fresh = encode_fresh(key, plain);
  std::vector<Kept> evicted;
  std::lock_guard lock(mutex_);
  Config& config = configs_[key];
  config.warming = false;
  if (!fresh || !fresh->quantizer || config.trust != Trust::unknown) return;
  config.pinned_q = *fresh->quantizer;
  config.trust = limits_.verified_reuses == 0 ? Trust::trusted : Trust::checking;
  stats_.warmed += 1;
  stats_.fresh_encoders += 1;
  if (pin(key, fresh->encoder, config.pinned_q)) keep_locked(key, Kept{std::move(fresh->encoder), 1}, evicted);
  ask_spare_locked(key, config);
  dispose_locked(evicted);
}

void TileEncoderCache::warm(std::uint32_t width, std::uint32_t height, std::uint32_t bitrate_kbps, float quality,
                            unsigned threads) {
  if (!helped_ || width < 2 || height < 2 || width % 2 != 0 || height % 2 != 0) return;
  const Key key{width, height, std::max(bitrate_kbps, std::uint32_t{1}), std::isnan(quality) ? 0.0F : quality,
                encoder_thread_count(threads)};
  std::lock_guard lock(mutex_);
  Config& config = configs_[key];
  if (config.trust != Trust::unknown || config.warming) return;
  config.warming = true;
  config.last_use = ++clock_;
  Job job;
  job.kind = Job::Kind::warm;
  job.key = key;
  post_locked(std::move(job));
}

std::expected<std::vector<std::uint8_t>, std::string> TileEncoderCache::encode(std::uint32_t width,
                                                                                std::uint32_t height,
                                                                                std::uint32_t bitrate_kbps,
                                                                                float quality, unsigned threads,
                                                                                std::span<const std::uint8_t> i420) {
  const Key key{width, height, std::max(bitrate_kbps, std::uint32_t{1}), std::isnan(quality) ? 0.0F : quality,
                encoder_thread_count(threads)};
  const bool helped = helped_;
  // Encoders leave the cache outside the lock: a large one takes a while to
  // destroy (without a helper, here when this call returns).
  std::vector<Kept> evicted;
  std::optional<Kept> kept;
  std::optional<TileEncoder> spare;
  Trust trust = Trust::unknown;
  {
    std::lock_guard lock(mutex_);
    Config& config = configs_[key];
    config.last_use = ++clock_;
    trust = config.trust;
    // With a helper one check of a configuration runs at a time; the tiles
    // meanwhile get fresh encoders, unchecked.
    const bool may_check = !helped || !config.check_running;
    if ((trust == Trust::trusted || (trust == Trust::checking && may_check)) && !config.idle.empty()) {
      kept.emplace(std::move(config.idle.back()));
      config.idle.pop_back();
      stats_.kept -= 1;
      stats_.kept_pixels -= std::uint64_t{width} * height;
      if (trust == Trust::checking && helped) config.check_running = true;
    }
    if (!(trust == Trust::trusted && kept) && !config.spare.empty()) {
      spare.emplace(std::move(config.spare.back()));
      config.spare.pop_back();
      stats_.spares -= 1;
      spare_pixels_ -= std::uint64_t{width} * height;
    }
  }

  if (trust == Trust::trusted && kept) {
    auto bytes = encode_kept(*kept, i420);
    std::lock_guard lock(mutex_);
    if (!bytes) return bytes;  // a failed encoder is not kept
    stats_.reused += 1;
    keep_locked(key, std::move(*kept), evicted);
    dispose_locked(evicted);
    return bytes;
  }

  // Every other case sends a fresh encoder's bytes.
  const bool from_spare = spare.has_value();
  auto fresh = encode_fresh(key, i420, std::move(spare));
  if (!fresh) {
    if (kept && helped) {
      std::lock_guard lock(mutex_);
      configs_[key].check_running = false;
    }
    return std::unexpected(fresh.error());
  }
  std::optional<std::vector<std::uint8_t>> kept_bytes;
  if (kept && !helped) {
    auto bytes = encode_kept(*kept, i420);
    if (bytes) kept_bytes = std::move(*bytes);
  }

  std::lock_guard lock(mutex_);
  stats_.fresh_encoders += 1;
  if (from_spare) stats_.spares_used += 1;
  Config& config = configs_[key];
  if (config.trust == Trust::fresh_only) {
    if (kept && helped) {
      config.check_running = false;
      evicted.push_back(std::move(*kept));
    }
    ask_spare_locked(key, config);
    dispose_locked(evicted);
    return std::move(fresh->bytes);
  }
  const bool same_quantizer = fresh->quantizer.has_value() && (config.trust == Trust::unknown ||
                                                               config.pinned_q == *fresh->quantizer);
  bool same_bytes = true;
  if (kept && !helped) {
    same_bytes = kept_bytes.has_value() && *kept_bytes == fresh->bytes;
    if (!same_bytes) stats_.mismatches += 1;
  }
  if (!same_quantizer || !same_bytes) {
    // This configuration cannot be proven to give a fresh encoder's bytes.
    config.trust = Trust::fresh_only;
    for (Kept& k : config.idle) evicted.push_back(std::move(k));
    stats_.kept -= config.idle.size();
    stats_.kept_pixels -= std::uint64_t{width} * height * config.idle.size();
    config.idle.clear();
    if (kept && helped) {
      config.check_running = false;
      evicted.push_back(std::move(*kept));
    }
    if (!same_bytes) log_first_mismatch(width, height);
    ask_spare_locked(key, config);
    dispose_locked(evicted);
    return std::move(fresh->bytes);
  }
  if (config.trust == Trust::unknown) {
    config.pinned_q = *fresh->quantizer;
    config.trust = limits_.verified_reuses == 0 ? Trust::trusted : Trust::checking;
  } else if (kept && !helped && config.trust == Trust::checking && ++config.checked >= limits_.verified_reuses) {
    config.trust = Trust::trusted;
  }
  if (kept && helped) {
    // The reused encoder writes the same tile on the helper, which compares
    // it with what was sent and keeps it when they agree.
    Job job;
    job.kind = Job::Kind::check;
    job.key = key;
    job.kept = std::move(*kept);
    job.i420.assign(i420.begin(), i420.begin() + static_cast<std::ptrdiff_t>(std::size_t{width} * height * 3 / 2));
    job.expected = fresh->bytes;
    post_locked(std::move(job));
  } else if (kept) {
    keep_locked(key, std::move(*kept), evicted);
  }
  if (pin(key, fresh->encoder, config.pinned_q)) keep_locked(key, Kept{std::move(fresh->encoder), 1}, evicted);
  if (config.trust != Trust::trusted) ask_spare_locked(key, config);
  dispose_locked(evicted);
  return std::move(fresh->bytes);
}

}  // namespace kavlud::video
