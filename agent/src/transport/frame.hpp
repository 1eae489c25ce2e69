#pragma once
// Relay frames: what the two peers of a session exchange on every lane. A
// relay frame is one type byte, the payload length as a big-endian u32 and
// the payload; each one travels sealed as exactly one sealed frame.
//
// Pure functions over bytes, no I/O and no shared state: any thread may call
// them. This file depends on the standard library only, so the fuzz build
// can compile it without the rest of the agent.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kavlud::transport {

// Frame types. Each peer acts on the types meant for it and reads and
// ignores the others, including every number not listed here (0, 16-255),
// which is why frame types are passed around as plain bytes.
enum RelayFrameType : std::uint8_t {
  FRAME_VIDEO = 1,             // host -> viewer: one video packet
  FRAME_INPUT = 2,             // viewer -> host: InputEvent JSON
  FRAME_CLIPBOARD = 3,         // both: clipboard message JSON
  FRAME_KEYFRAME_REQUEST = 4,  // viewer -> host: empty
  FRAME_CURSOR = 5,            // host -> viewer: CursorUpdate JSON
  FRAME_DISPLAY = 6,           // both: DisplayMessage JSON
  FRAME_BACKGROUND = 7,        // viewer -> host: empty request; host -> viewer: JPEG thumbnail
  FRAME_FILE_META = 8,         // both: file-transfer control JSON
  FRAME_FILE_CHUNK = 9,        // both: file chunk
  FRAME_FILE_ACK = 10,         // both: file-transfer control JSON
  FRAME_FILE_DONE = 11,        // both: file-transfer control JSON
  FRAME_FILE_CANCEL = 12,      // both: file-transfer control JSON
  FRAME_SEQUENCE_FLOOR = 13,   // host -> viewer: exactly 4 bytes, u32 frame id
  FRAME_KEEPALIVE = 14,        // both: empty
  FRAME_INPUT_STATUS = 15,     // host -> viewer: {"ok", "message"} JSON
};

inline constexpr std::size_t kRelayFrameHeaderSize = 5;
// Largest payload of one relay frame (4 MiB).
inline constexpr std::size_t kMaxRelayPayload = 4'194'304;
// Largest frame handed over already built: header plus the largest payload.
inline constexpr std::size_t kMaxRelayFrameSize = kRelayFrameHeaderSize + kMaxRelayPayload;
// Largest video packet a host's writer accepts from its capture hub, and so
// the largest tile batch a viewer rebuilds from fragments; full-frame tile
// batches over one relay frame's payload travel split across the video lanes.
inline constexpr std::size_t kMaxCaptureFrameBytes = 16'777'216;

// Bounds of the length field L of a sealed frame carrying one relay frame:
// 12 nonce bytes and 16 tag bytes around a plaintext of 0 to
// kMaxRelayFrameSize bytes. The wire frame is L + 4 bytes.
inline constexpr std::uint32_t kMinSealedFrameLength = 28;
inline constexpr std::uint32_t kMaxSealedFrameLength = 12 + 16 + static_cast<std::uint32_t>(kMaxRelayFrameSize);
static_assert(kMaxSealedFrameLength == 4'194'337);

// Background thumbnails are JPEG files of 4 to 256 KiB.
inline constexpr std::size_t kMinBackgroundThumbnail = 4;
inline constexpr std::size_t kMaxBackgroundThumbnail = 262'144;

// The 5 + n bytes: type, n as big-endian u32, payload. Makes no size check;
// callers keep the payload within kMaxRelayPayload first.
[[nodiscard]] std::vector<std::uint8_t> encode_relay_frame(std::uint8_t frame_type,
                                                           std::span<const std::uint8_t> payload);
// The same bytes written into `frame`, reusing its storage; `payload` must
// not lie in `frame`.
void encode_relay_frame(std::uint8_t frame_type, std::span<const std::uint8_t> payload,
                        std::vector<std::uint8_t>& frame);

// A received relay frame; the payload points into the bytes it was parsed from.
struct RelayFrameView {
  std::uint8_t type = 0;
  std::span<const std::uint8_t> payload;
};

// The frame in an opened plaintext, or nothing unless the plaintext is at
// least 5 bytes, its length field is at most kMaxRelayPayload and it is
// exactly length + 5 bytes long.
[[nodiscard]] std::optional<RelayFrameView> parse_relay_frame(std::span<const std::uint8_t> plaintext);

// Whether `sealed_length` (the L of a sealed frame) can carry a relay frame.
[[nodiscard]] constexpr bool sealed_frame_length_in_bounds(std::uint32_t sealed_length) noexcept {
  return sealed_length >= kMinSealedFrameLength && sealed_length <= kMaxSealedFrameLength;
}

// Whether `jpeg` may travel as a background thumbnail: 4 to 262,144 bytes
// beginning FF D8. Both the sender and the viewer check it.
[[nodiscard]] bool is_valid_background_thumbnail(std::span<const std::uint8_t> jpeg) noexcept;

}  // namespace kavlud::transport
