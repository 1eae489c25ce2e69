#pragma once
// A lane's proof that its peer holds the session keys: its first sealed
// frame must open with the lane's cipher. A hello line is plain text anybody
// on the network can write; only a frame that opens says the lane belongs
// to the session, so nothing may take a lane slot before it.

#include "transport/frame_reader.hpp"

#include "kavlud/core/crypto/relay_cipher.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace kavlud::transport {

// The largest first frame a proof reads: the first frame of every lane is a
// keep-alive or a short request, so a proof never buffers a large frame
// for a peer that has shown nothing yet.
inline constexpr std::size_t kMaxProofFrameBytes = 65'536;

// Reads exactly one sealed frame (bytes in `pending` first, then from
// `stream`, never past the frame) and opens it with `cipher` within
// `limit`. Leaves the unread part of `pending` in it. Errors: "The lane did
// not prove the session keys" (a frame that does not open, a length out of
// bounds, the end of the stream) and "The lane did not prove the session
// keys in time".
[[nodiscard]] boost::asio::awaitable<std::expected<RelayFrame, std::string>> prove_lane(
    LaneByteSource& stream, std::vector<std::uint8_t>& pending, core::RelayCipher& cipher,
    std::chrono::milliseconds limit, LaneReadMetrics* metrics = nullptr);

}  // namespace kavlud::transport
