#pragma once
// The viewer's writer task: drains the session's outgoing frame queue onto
// the control lane, sealed, and sends a keep-alive every interval. While the
// display gate is not presenting, input frames are dropped, except releases
// (key up, mouse up), so that no key or button stays held on the host.

#include "common/app_events.hpp"
#include "common/channel.hpp"
#include "common/watch.hpp"
#include "displays/display_gate.hpp"
#include "transport/bridge_queue.hpp"
#include "transport/lane_run.hpp"
#include "transport/lane_stream.hpp"

#include "kavlud/core/crypto/relay_cipher.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kavlud::viewer_session {

struct ViewerWriterLimits {
  std::chrono::steady_clock::duration keepalive_interval = std::chrono::seconds(5);
};

// Whether an input event's JSON text is a key or mouse-button release.
using ReleaseTest = std::function<bool(std::string_view input_json)>;

// Whether the writer sends `frame` (type byte, 32-bit length, payload) now.
[[nodiscard]] bool viewer_writer_sends(std::span<const std::uint8_t> frame, const displays::DisplayGate& gate,
                                       const ReleaseTest& is_release);

struct ViewerWriterInputs {
  std::shared_ptr<transport::LaneStream> stream;  // its write side is the writer's alone
  std::shared_ptr<core::RelayCipher> cipher;
  transport::BridgeReceiver queue;
  StopSender stop_sender;
  StopReceiver stop;
  std::shared_ptr<displays::DisplayGate> gate;
  std::shared_ptr<transport::LaneTrafficMetrics> metrics;  // may be null
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<AppEvents> events;
  std::optional<std::string> session_id;
  std::uint64_t start_generation = 0;
  ReleaseTest is_release;
  ViewerWriterLimits limits;
};

enum class ViewerWriterEnd : std::uint8_t { stopped, queue_closed, write_failed };

// Runs until the stop signal reads true (the write side is then shut), the
// queue closes, or a write fails. A failed write reports "relay-closed"
// unless the viewer was stopped through the stop generation, and sets the
// stop signal so that the receive loop ends too.
boost::asio::awaitable<ViewerWriterEnd> run_relay_viewer_writer(ViewerWriterInputs inputs);

}  // namespace kavlud::viewer_session
