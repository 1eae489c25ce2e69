#include "transport/frame.hpp"

namespace kavlud::transport {

std::vector<std::uint8_t> encode_relay_frame(std::uint8_t frame_type, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> frame;
  encode_relay_frame(frame_type, payload, frame);
  return frame;
}

void encode_relay_frame(std::uint8_t frame_type, std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& frame) {
  const auto length = static_cast<std::uint32_t>(payload.size());
  frame.clear();
  frame.reserve(kRelayFrameHeaderSize + payload.size());
  frame.push_back(frame_type);
  frame.push_back(static_cast<std::uint8_t>(length >> 24));
  frame.push_back(static_cast<std::uint8_t>(length >> 16));
  frame.push_back(static_cast<std::uint8_t>(length >> 8));
  frame.push_back(static_cast<std::uint8_t>(length));
  frame.insert(frame.end(), payload.begin(), payload.end());
}

std::optional<RelayFrameView> parse_relay_frame(std::span<const std::uint8_t> plaintext) {
  if (plaintext.size() < kRelayFrameHeaderSize) return std::nullopt;
  const std::uint32_t length = (std::uint32_t{plaintext[1]} << 24) | (std::uint32_t{plaintext[2]} << 16) |
                               (std::uint32_t{plaintext[3]} << 8) | std::uint32_t{plaintext[4]};
  if (length > kMaxRelayPayload) return std::nullopt;
  if (plaintext.size() != kRelayFrameHeaderSize + length) return std::nullopt;
  return RelayFrameView{plaintext[0], plaintext.subspan(kRelayFrameHeaderSize)};
}

bool is_valid_background_thumbnail(std::span<const std::uint8_t> jpeg) noexcept {
  return jpeg.size() >= kMinBackgroundThumbnail && jpeg.size() <= kMaxBackgroundThumbnail && jpeg[0] == 0xFF &&
         jpeg[1] == 0xD8;
}

}  // namespace kavlud::transport
