#pragma once
// The pure steps of reading a lane: finding one sealed frame in the bytes
// read so far, and opening it into one relay frame. No I/O; the lane reader
// (frame_reader.hpp) drives them. Depends on the protocol core only.

#include "kavlud/core/crypto/relay_cipher.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kavlud {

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

}  // namespace kavlud
