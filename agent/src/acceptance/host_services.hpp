#pragma once
// What a host session's transport start reaches of the rest of the program:
// the runtime the lanes and side tasks run on, the shared capture, and the
// host's subsystems behind the control loop (input, clipboard, displays,
// files, background, cursor). Every member may be left empty in tests: an
// empty sink ignores its frames, an empty hook is skipped.

#include "clipboard/clipboard_access.hpp"
#include "common/runtime.hpp"
#include "common/watch.hpp"
#include "host_capture/host_capture.hpp"
#include "host_session/host_capture_threads.hpp"
#include "host_session/host_control.hpp"
#include "input/injector.hpp"
#include "transport/bridge_queue.hpp"
#include "transport/lane_limits.hpp"
#include "transport/lane_run.hpp"
#include "parallel_transport/lan_listener.hpp"
#include "parallel_transport/setup.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>
#include <string>

namespace kavlud::file_sessions {
class SessionFiles;
}

namespace kavlud::acceptance {

struct HostSessionServices {
  Runtime* runtime = nullptr;
  std::shared_ptr<host_capture::HostCapture> capture;
  // The running parallel-transport setups; may be null.
  parallel_transport::ParallelSetupRegistry* setups = nullptr;
  // The bridges of every running host session (display list replies).
  std::shared_ptr<host_session::HostBridgeList> bridges = std::make_shared<host_session::HostBridgeList>();
  std::shared_ptr<host_session::HostInputSink> input;
  // The input sink of one session over its input state; when set it serves
  // in place of `input`.
  std::function<std::shared_ptr<host_session::HostInputSink>(std::shared_ptr<input::InputSession> session)>
      input_for_session;
  // The clipboard of every session; when `open_clipboard` is set each
  // session gets sharing of its own instead.
  std::shared_ptr<host_session::HostClipboardSink> clipboard;
  // Opens the host's clipboard: each session's bridge starts clipboard
  // sharing over it, gated by the session's control right.
  clipboard::ClipboardOpener open_clipboard;
  std::shared_ptr<host_session::HostDisplayControl> displays;
  // One file handler for every session (tests); when null each session's
  // bridge attaches the session's own file side of `session_files`.
  std::shared_ptr<host_session::HostFileTransfer> files;
  // Where the sessions' file sides live; null: the process-wide one.
  file_sessions::SessionFiles* session_files = nullptr;
  std::shared_ptr<host_session::HostBackground> background;
  std::shared_ptr<host_session::HostCursorSource> cursor;
  // Starts clipboard sharing for a session; its failure fails the start.
  std::function<std::expected<void, std::string>(const std::string& session_id, transport::BridgeSender sender,
                                                 StopReceiver stop)>
      start_clipboard;
  // Starts the session's file-transfer worker.
  std::function<void(const std::string& session_id, transport::RelayHandle slot, StopReceiver stop)> spawn_file_worker;
  // Takes the file chunks the session's file lanes receive.
  std::function<transport::FileChunkHandler(const std::string& session_id)> file_chunk_handler;
  // Starts the parallel transport of a session whose peers agreed on it:
  // true when its setup now races the lanes. Empty: the host worker's start
  // takes the direct path.
  std::function<boost::asio::awaitable<std::expected<bool, std::string>>(std::string session_id)>
      begin_parallel_transport;
  // Adds the session to the set that keeps the machine awake.
  std::function<std::expected<void, std::string>(const std::string& session_id)> acquire_sleep_inhibitor;
  // Emits "relay-closed" {"session_id"} when a bridge's tasks end.
  host_session::RelayClosedEmitter emit_relay_closed;
  transport::LaneLimits lane_limits;
  // The control loop's tick and viewer-silence limit.
  host_session::HostControlLimits control_limits;
  // The LAN listener's sessions; empty: the host registry's.
  std::shared_ptr<parallel_transport::LanListenerSessions> lan_sessions;
  // Replaces the route probe for the advertised LAN address (tests).
  std::optional<std::vector<std::string>> advertised_addresses;
};

}  // namespace kavlud::acceptance
