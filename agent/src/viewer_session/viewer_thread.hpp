#pragma once
// Starting the viewer's side of an established session connection (relay or
// direct alike): the outgoing frame queue behind the session's bridge slot,
// the first requests to the host, clipboard sharing, the writer task on the
// caller's runtime and the "kavlud-relay-viewer" thread that runs the
// receive loop on a runtime of its own.

#include "common/app_events.hpp"
#include "common/named_thread.hpp"
#include "common/watch.hpp"
#include "displays/display_gate.hpp"
#include "transport/bridge_queue.hpp"
#include "transport/lane_run.hpp"
#include "transport/lane_stream.hpp"
#include "transport/lane_tables.hpp"
#include "transport/session_bridge.hpp"
#include "viewer_session/viewer_loop.hpp"
#include "viewer_session/viewer_receive.hpp"
#include "viewer_session/viewer_writer.hpp"

#include "kavlud/core/crypto/relay_cipher.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavlud::viewer_session {

// The viewer's receive loop, built by its starter with everything it needs.
using RelayViewerLoop = std::function<boost::asio::awaitable<void>()>;

// Body of "kavlud-relay-viewer": runs the loop on a runtime of its own until
// it returns. A runtime that cannot be built ends the thread with
// "relay viewer runtime" in the log.
void run_relay_viewer_thread(const RelayViewerLoop& loop);

// Spawns that thread; the caller owns it, and dropping the handle joins it
// (the loop must end on the session's stop signal). Fails with "Could not
// start the relay viewer thread: {}" and the system's text.
[[nodiscard]] std::expected<NamedThread, std::string> spawn_relay_viewer_thread(RelayViewerLoop loop);

// How often the start tries to queue the preferred display's selection.
inline constexpr int kDisplaySelectAttempts = 12;

struct RelayViewerStartLimits {
  // After failed attempt n (from 0) the start waits (n + 1) times this.
  std::chrono::milliseconds display_select_retry{50};
  ViewerWriterLimits writer;
  ViewerLoopLimits loop;
};

// Starts the session's clipboard sharing with the queue's first sender, a
// receiver of the viewer's stop signal and a shared flag that starts true; its
// error text fails the whole start unchanged.
using ViewerClipboardStart = std::function<std::expected<void, std::string>(
    transport::BridgeSender sender, StopReceiver stop, std::shared_ptr<std::atomic<bool>> enabled)>;

// What the start hands to other areas, and where they come back in.
struct RelayViewerHooks {
  ViewerClipboardStart start_clipboard;  // empty: no clipboard sharing
  std::shared_ptr<ViewerDecoderSink> decoder;
  std::shared_ptr<ViewerSessionSinks> sinks;  // clipboard messages, cursor, remote view, files
  ReleaseTest is_release;                     // key up / mouse up; empty: no input passes a closed gate
  // Spawns the viewer thread; empty means spawn_relay_viewer_thread.
  std::function<std::expected<NamedThread, std::string>(RelayViewerLoop loop)> spawn_thread;
};

// What the caller hands to start_relay_viewer_thread.
struct RelayViewerStart {
  std::shared_ptr<AppEvents> events;   // must not be null
  std::vector<std::uint8_t> leftover;  // read after the handshake reply
  std::optional<std::string> session_id;
  std::optional<std::uint32_t> preferred_display;
  transport::LaneStreamPtr control;  // the opened control lane
  transport::RelayHandle bridge;     // must not be null
  std::shared_ptr<core::RelayCipher> cipher;
  std::shared_ptr<transport::LaneTrafficMetrics> metrics;  // may be null
  std::shared_ptr<ViewerCounters> counters;                // must not be null
  std::shared_ptr<displays::DisplayGate> gate;
  std::shared_ptr<transport::ViewerVideoQueueSlot> video_sender;  // must not be null
  std::shared_ptr<FirstVideoSlot> first_video;                    // may be null
  std::uint64_t first_video_token = 0;
  RelayViewerHooks hooks;
  RelayViewerStartLimits limits;
};

// Wires the viewer up on the caller's runtime and returns its bridge: alive,
// running, holding the viewer thread. Dropping the bridge (drop_relay_bridge)
// ends the writer, the clipboard sharing and the receive loop. Fails with
// the clipboard's own text, or with the thread's; no bridge is left behind
// either way, and a writer already spawned is told to stop.
[[nodiscard]] boost::asio::awaitable<std::expected<transport::RelayBridge, std::string>> start_relay_viewer_thread(
    RelayViewerStart start);

}  // namespace kavlud::viewer_session
