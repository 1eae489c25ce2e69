#pragma once
// What a host session starts around its control connection: the relay
// bridge, the capture writer and the control loop on the caller's runtime,
// and the cursor poll thread, which the bridge owns and joins when dropped.
// Clipboard sharing, the file-transfer worker, the control loop and the
// cursor shape source belong to other areas and come in as narrow hooks.

#include "common/async_mutex.hpp"
#include "common/named_thread.hpp"
#include "common/watch.hpp"
#include "host_session/capture_hub.hpp"
#include "host_session/capture_writer.hpp"
#include "host_session/host_control.hpp"
#include "transport/bridge_queue.hpp"
#include "transport/lane_stream.hpp"
#include "transport/session_bridge.hpp"
#include "video/capture_signals.hpp"

#include "kavlud/core/crypto/relay_cipher.hpp"

#include <boost/asio/any_io_executor.hpp>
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

namespace kavlud::host_session {

// The pointer as the viewer draws it: position in the capture area, the
// shape's name and whether it shows.
struct CursorUpdate {
  double x = 0;
  double y = 0;
  std::string kind;
  bool visible = false;

  friend bool operator==(const CursorUpdate&, const CursorUpdate&) = default;
};

// The JSON of a type-5 frame: compact, members in the order x, y, kind,
// visible.
[[nodiscard]] std::vector<std::uint8_t> encode_cursor_update(const CursorUpdate& update);

struct CursorCaptureArea {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// The host's pointer as the X server reports it (filled in by the X11 area).
class HostCursorSource {
 public:
  virtual ~HostCursorSource() = default;
  [[nodiscard]] virtual CursorCaptureArea capture_area() = 0;
  // Nothing when the pointer cannot be read this time.
  [[nodiscard]] virtual std::optional<CursorUpdate> poll(const CursorCaptureArea& area) = 0;
};

struct CursorPollLimits {
  std::chrono::milliseconds pause{16};  // between two passes
};

struct CursorPollInputs {
  transport::RelayHandle slot;
  std::shared_ptr<HostCursorSource> source;
  std::shared_ptr<std::atomic<std::uint64_t>> cursor_updates_sent;  // may be null
  CursorPollLimits limits;
};

// Body of "kavlud-cursor-poll": polls the pointer each pass and queues it,
// without waiting for room, when it changed. Ends when either stop signal
// turns true or loses every sender.
void run_cursor_poll(const CursorPollInputs& inputs, StopReceiver session_stop, StopReceiver thread_stop);

// The halves of the control connection: one stream, one lock, held for one
// read or one write at a time.
struct ControlConnectionHalves {
  std::shared_ptr<transport::LaneStream> stream;
  std::shared_ptr<AsyncMutex> lock;
};

// What the control loop is started with.
struct HostControlLoopStart {
  ControlConnectionHalves read_half;
  transport::RelayHandle slot;
  std::shared_ptr<std::atomic<bool>> report_closure;
  std::shared_ptr<std::atomic<bool>> closure_pending;
  StopSender stop_sender;
  StopReceiver stop;
  // What arrived after the pairing reply: the start of the viewer's frames,
  // to be read before anything else on the read half.
  std::vector<std::uint8_t> pending;
  std::shared_ptr<core::RelayCipher> cipher;  // the lane's; its receiving side opens the frames
};

// Runs relay_host_control_loop on the read half of `start`, beginning with
// its pending bytes. The loop's bridge and its "relay-closed" flags are taken
// from `start`, whatever `inputs` holds for them.
[[nodiscard]] boost::asio::awaitable<void> run_host_control_loop(HostControlLoopStart start, HostControlInputs inputs);

struct HostSessionHooks {
  // Starts clipboard sharing; its message makes the whole start fail.
  std::function<std::expected<void, std::string>(transport::BridgeSender sender, StopReceiver stop)> start_clipboard;
  // Starts the file-transfer worker.
  std::function<void(transport::RelayHandle slot, StopReceiver stop)> spawn_file_worker;
  // Spawns the host control loop on the given executor.
  std::function<void(boost::asio::any_io_executor executor, HostControlLoopStart start)> spawn_control_loop;
};

struct HostCaptureThreadsInputs {
  transport::LaneStreamPtr connection;
  // The bytes read after the pairing reply (OpenedLane::pending); they go to
  // the control loop ahead of the connection's own.
  std::vector<std::uint8_t> pending;
  // The lane's cipher: the writer seals with it, the control loop opens with it.
  std::shared_ptr<core::RelayCipher> send_cipher;
  std::optional<std::string> session_id;
  RelayClosedEmitter emit_relay_closed;  // may be empty
  std::shared_ptr<CaptureHub> hub;
  std::shared_ptr<video::CaptureSignals> signals;
  std::shared_ptr<CaptureWriterCounters> counters;
  std::shared_ptr<std::atomic<std::uint64_t>> cursor_updates_sent;  // may be null
  VideoLaneOffer offer_video;                                       // empty: no video lanes
  std::shared_ptr<HostCursorSource> cursor;                         // null: no cursor updates
  HostSessionHooks hooks;                                           // empty hooks are skipped
  bool report_closure = true;
  CaptureWriterLimits writer_limits;
  CursorPollLimits cursor_limits;
};

struct HostCaptureThreads {
  transport::RelayBridge bridge;  // its worker is the cursor poll thread
  transport::BridgeSender sender;
};

// Builds the bridge and starts everything on `executor`; on a clipboard
// failure nothing is left running and the hub subscription is gone.
[[nodiscard]] std::expected<HostCaptureThreads, std::string> start_host_capture_threads(
    boost::asio::any_io_executor executor, HostCaptureThreadsInputs inputs);

}  // namespace kavlud::host_session
