#pragma once
// The host's and the viewer's control lanes of one session, connected to a
// relay and paired by it, for the tests and benchmarks that run a session
// through the test relay node, and a way to write on such a lane as the
// peer's writer would.

#include "transport/frame.hpp"
#include "transport/lane.hpp"
#include "transport/lane_connect.hpp"
#include "transport/tests/lane_test_support.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "kavlud/core/crypto/relay_cipher.hpp"

#include <cstdint>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kavlud::lane_test {

// Connects "host-dev" as target and "viewer-dev" as initiator of `session`
// (with `token` in both hellos) and waits for both pairings; throws with the
// step's error when one fails.
inline boost::asio::awaitable<std::pair<transport::OpenedLane, transport::OpenedLane>> pair_control_lanes(
    transport::RelayTarget relay, std::string session, std::optional<std::string> token,
    transport::LaneLimits limits = quick_limits()) {
  using namespace boost::asio::experimental::awaitable_operators;
  const transport::LaneIdentity host_id{session, "host-dev", std::string(transport::kRoleTarget),
                                        std::string(transport::kControlLane)};
  const transport::LaneIdentity viewer_id{session, "viewer-dev", std::string(transport::kRoleInitiator),
                                          std::string(transport::kControlLane)};
  auto host = co_await transport::connect_relay(relay, host_id, token);
  auto viewer = co_await transport::connect_relay(relay, viewer_id, token);
  if (!host) throw std::runtime_error("host connect failed: " + host.error());
  if (!viewer) throw std::runtime_error("viewer connect failed: " + viewer.error());
  auto host_pairing = transport::await_relay_pairing(std::move(*host), limits);
  auto viewer_pairing = transport::await_relay_pairing(std::move(*viewer), limits);
  auto [host_lane, viewer_lane] = co_await (std::move(host_pairing) && std::move(viewer_pairing));
  if (!host_lane) throw std::runtime_error("host pairing failed: " + host_lane.error());
  if (!viewer_lane) throw std::runtime_error("viewer pairing failed: " + viewer_lane.error());
  co_return std::pair<transport::OpenedLane, transport::OpenedLane>{std::move(*host_lane), std::move(*viewer_lane)};
}

// Writes one relay frame of `type` carrying `payload`, sealed with
// `cipher`, to `stream`; throws with the write's error.
inline boost::asio::awaitable<void> send_sealed(transport::LaneStream& stream, core::RelayCipher& cipher,
                                                std::uint8_t type, std::vector<std::uint8_t> payload) {
  const std::vector<std::uint8_t> plaintext = transport::encode_relay_frame(type, payload);
  const core::FrameBytes sealed = core::encrypt_relay_frame(cipher, plaintext);
  auto written = co_await stream.write_all(std::span<const std::uint8_t>(sealed.data(), sealed.size()));
  if (!written) throw std::runtime_error(written.error());
}

// The same with a text payload.
inline boost::asio::awaitable<void> send_sealed(transport::LaneStream& stream, core::RelayCipher& cipher,
                                                std::uint8_t type, std::string text) {
  co_await send_sealed(stream, cipher, type, std::vector<std::uint8_t>(text.begin(), text.end()));
}

}  // namespace kavlud::lane_test
