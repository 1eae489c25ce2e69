#include "relay/sealed_frame.hpp"

#include "relay/frame.hpp"

namespace kavlud {

SealedFrameScan scan_sealed_frame(std::span<const std::uint8_t> pending) noexcept {
  if (pending.size() < 4) return {};
  const std::uint32_t length = (std::uint32_t{pending[0]} << 24) | (std::uint32_t{pending[1]} << 16) |
                               (std::uint32_t{pending[2]} << 8) | std::uint32_t{pending[3]};
  if (!sealed_frame_length_in_bounds(length)) return {SealedFrameScan::Status::out_of_bounds, 0};
  const std::size_t wire_size = std::size_t{length} + 4;
  if (pending.size() < wire_size) return {SealedFrameScan::Status::need_body, wire_size};
  return {SealedFrameScan::Status::complete, wire_size};
}

OpenedLaneFrame open_lane_frame(core::RelayCipher& cipher, std::span<const std::uint8_t> sealed,
                                core::RelayCryptoObserver* observer) {
  auto plaintext = core::decrypt_relay_frame(cipher, sealed, observer);
  if (!plaintext) {
    switch (plaintext.error()) {
      case core::FrameOpenError::Replayed:
      case core::FrameOpenError::AuthenticationFailed:
        return {OpenedLaneFrame::Outcome::skipped, 0, {}};
      case core::FrameOpenError::Malformed:
        break;
    }
    return {};
  }
  const std::optional<RelayFrameView> frame = parse_relay_frame(*plaintext);
  if (!frame) return {};
  return {OpenedLaneFrame::Outcome::frame, frame->type,
          std::vector<std::uint8_t>(frame->payload.begin(), frame->payload.end())};
}

}  // namespace kavlud
