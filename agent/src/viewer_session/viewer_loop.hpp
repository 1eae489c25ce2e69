#pragma once
// The viewer's receive loop: reads and opens the control lane's frames,
// takes the video lanes' packets, and watches the host's liveness. It runs
// alone on the viewer thread's single-threaded runtime, so its branches
// (control lane, video packets, tick, stop) share its state without locks;
// each handles an item whole, deferred packets included, before it waits
// again.

#include "common/app_events.hpp"
#include "common/channel.hpp"
#include "common/watch.hpp"
#include "displays/display_gate.hpp"
#include "transport/bridge_queue.hpp"
#include "transport/lane_run.hpp"
#include "transport/lane_stream.hpp"
#include "viewer_session/viewer_receive.hpp"

#include "kavlud/core/crypto/relay_cipher.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kavlud::viewer_session {

struct ViewerLoopLimits {
  std::chrono::steady_clock::duration tick = std::chrono::seconds(5);
  // Silence after a keep-alive has been heard that ends the viewer.
  std::chrono::steady_clock::duration silence = std::chrono::seconds(16);
  ViewerVideoLimits video;
};

// Armed by the caller that waits for the first video; emptied by the loop
// with its first video packet when it still holds the start's token.
struct FirstVideoSlot {
  std::mutex mutex;
  std::optional<std::uint64_t> token;
};

inline constexpr const char* kViewerFailedText =
    "The computer did not send video from the selected display. Try connecting again.";

struct ViewerLoopInputs {
  std::shared_ptr<AppEvents> events;
  std::vector<std::uint8_t> leftover;
  std::optional<std::string> session_id;
  std::shared_ptr<transport::LaneStream> stream;  // only its read side is used here
  std::shared_ptr<core::RelayCipher> cipher;
  std::shared_ptr<transport::LaneTrafficMetrics> metrics;  // may be null
  std::shared_ptr<ViewerCounters> counters;
  std::shared_ptr<displays::DisplayGate> gate;
  transport::RelayHandle bridge;
  Receiver<VideoPacketBytes> video;
  StopSender stop_sender;
  StopReceiver stop;
  std::shared_ptr<std::atomic<bool>> running;
  std::uint64_t start_generation = 0;
  std::shared_ptr<FirstVideoSlot> first_video;  // may be null
  std::uint64_t first_video_token = 0;
  std::shared_ptr<ViewerDecoderSink> decoder;
  std::shared_ptr<ViewerSessionSinks> sinks;
  ViewerLoopLimits limits;
};

enum class ViewerLoopEnd : std::uint8_t { stopped, failed, lost };

// Runs until stopped, failed (the gate timed out: "relay-viewer-failed") or
// lost (lane or video channel ended, or silence: "relay-closed" unless
// stopped). Always clears the running flag and sets the stop signal.
boost::asio::awaitable<ViewerLoopEnd> relay_viewer_receive_loop(ViewerLoopInputs inputs);

}  // namespace kavlud::viewer_session
