#pragma once
// The pure part of reading a lane: finding one sealed frame in the bytes read
// so far, opening it into one relay frame, and the decoder that does both
// over a lane's pending bytes. No I/O; the lane reader (frame_reader.hpp)
// drives the decoder. Depends on the protocol core only, so the fuzz build
// compiles it as it is.

#include "kavlud/core/crypto/relay_cipher.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kavlud::transport {

// How far the pending bytes of a lane hold the next sealed frame.
struct SealedFrameScan {
  enum class Status : std::uint8_t {
    need_header,    // fewer than 4 bytes
    out_of_bounds,  // its length L cannot carry a relay frame: the lane is finished
    need_body,      // L is fine, fewer than L + 4 bytes are there
    complete,       // the first `wire_size` bytes are one sealed frame
  };
  Status status = Status::need_header;
  std::size_t wire_size = 0;  // L + 4 once the header is known and in bounds
};

// Looks at the length field only; never allocates.
[[nodiscard]] SealedFrameScan scan_sealed_frame(std::span<const std::uint8_t> pending) noexcept;

// The result of opening one sealed frame of a lane.
struct OpenedLaneFrame {
  enum class Outcome : std::uint8_t {
    frame,    // `type` and `payload` hold the relay frame
    skipped,  // replayed or not authentic: dropped (and counted by the cipher's observer); read on
    end,      // malformed sealed frame or invalid relay frame: the lane is finished
  };
  Outcome outcome = Outcome::end;
  std::uint8_t type = 0;
  std::vector<std::uint8_t> payload;
};

// Opens `sealed` (one whole sealed frame, length field included) with the
// lane's receiving side and checks the plaintext as a relay frame.
[[nodiscard]] OpenedLaneFrame open_lane_frame(core::RelayCipher& cipher, std::span<const std::uint8_t> sealed,
                                              core::RelayCryptoObserver* observer);

// The counters a lane reader feeds: every sealed frame taken off the lane,
// and (through the cipher's observer) replayed and undecryptable frames. The
// session's metrics implement it; calls come from the reading task.
class LaneReadMetrics : public core::RelayCryptoObserver {
 public:
  virtual void add_transport_bytes_received(std::uint64_t bytes) = 0;
};

struct RelayFrame {
  std::uint8_t type = 0;
  std::vector<std::uint8_t> payload;
};

// Bytes one read of a lane stream may return.
inline constexpr std::size_t kLaneReadBlock = 65'536;

// A lane's incoming side without the stream: reads are appended through
// prepare_read/commit_read, frames come out of next(). The buffer grows
// only towards a sealed length already found in bounds (28..4,194,337), so
// it never holds more than one sealed frame plus the rest of one read.
class LaneFrameDecoder {
 public:
  enum class Step : std::uint8_t {
    frame,       // a relay frame was produced
    need_bytes,  // read more (prepare_read, then commit_read) and call again
    end,         // the lane is finished; do not call again
  };

  LaneFrameDecoder() = default;
  // Starts with bytes already read from the lane (what followed the relay's
  // reply line); empty for a lane the host accepted.
  explicit LaneFrameDecoder(std::span<const std::uint8_t> already_read)
      : pending_(already_read.begin(), already_read.end()) {}

  // The next frame, skipping replayed and undecryptable ones. Each sealed
  // frame taken off the lane, skipped ones too, is counted in `metrics`
  // (may be null) before it is opened; an out-of-bounds length counts nothing.
  [[nodiscard]] Step next(core::RelayCipher& cipher, LaneReadMetrics* metrics, RelayFrame& frame);

  // Room for one read at the end of the pending bytes: kLaneReadBlock
  // bytes, or while a longer frame's body is gathered, up to the rest of it
  // but no more than the bytes pending; commit_read(n) keeps the first n of
  // them (n may be 0).
  // The room is left uninitialised: only committed bytes are ever looked at.
  [[nodiscard]] std::span<std::uint8_t> prepare_read();
  void commit_read(std::size_t count) noexcept;

  // Read but not yet consumed.
  [[nodiscard]] std::span<const std::uint8_t> pending() const noexcept {
    return {pending_.data() + consumed_, committed_ - consumed_};
  }
  // Bytes held, read room included (for bounds checks).
  [[nodiscard]] std::size_t capacity() const noexcept { return pending_.capacity(); }

 private:
  // Bytes [consumed_, committed_) are pending, the rest is read room. Frames
  // taken off only move consumed_; the rest is moved to the front once per
  // read, so a read full of small frames costs one move, not one per frame.
  core::FrameBytes pending_;
  std::size_t consumed_ = 0;
  std::size_t committed_ = pending_.size();
};

}  // namespace kavlud::transport
