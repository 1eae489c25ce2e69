#pragma once
// The host's control-lane loop: reads what the viewer sends on the session's
// control lane (relay or direct alike) and hands each frame to the host's
// subsystems: input injection, clipboard, the capture's key-frame request,
// the display list and selection, the background thumbnail and file
// transfer. Replies go out through the session's bridge queue, which the
// capture writer drains on the same lane. It also ends the session's lane
// tasks when the viewer falls silent after having sent keep-alives.
//
// The subsystems each implement one of the narrow interfaces below; the loop
// reaches them through one `HostSessionSinks`, whose defaults ignore what
// they are handed, so a host without a subsystem (and a test) leaves it out.

#include "common/app_events.hpp"
#include "common/async_mutex.hpp"
#include "common/runtime.hpp"
#include "common/watch.hpp"
#include "transport/bridge_queue.hpp"
#include "transport/frame_reader.hpp"
#include "video/capture_signals.hpp"
#include "video/display_message.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavlud::host_session {

// Input injection. Any thread; may block briefly on the input lock.
class HostInputSink {
 public:
  virtual ~HostInputSink() = default;
  // `text` is one InputEvent JSON. True: injected; false: refused because
  // the session only allows viewing; an error text otherwise.
  [[nodiscard]] virtual std::expected<bool, std::string> dispatch_input_event(std::string_view text,
                                                                              bool control_allowed) = 0;
};

// The session's clipboard worker.
class HostClipboardSink {
 public:
  virtual ~HostClipboardSink() = default;
  virtual void handle_clipboard_message(std::span<const std::uint8_t> payload) = 0;
};

// The host's display list and the display capture follows.
class HostDisplayControl {
 public:
  virtual ~HostDisplayControl() = default;
  [[nodiscard]] virtual std::vector<video::DisplayInfo> list_capture_displays() = 0;
  [[nodiscard]] virtual std::uint32_t selected_display_index() = 0;
  [[nodiscard]] virtual std::expected<void, std::string> select_capture_display(std::uint32_t index) = 0;
};

// A file-system request as the loop recognises it: kind "fs-roots",
// "fs-list" or "fs-walk" and a non-empty id.
struct FsRequestHead {
  std::string kind;
  std::string id;
};

// The host's file-transfer side.
class HostFileTransfer {
 public:
  virtual ~HostFileTransfer() = default;
  // Offers a control text (types 8, 10, 11, 12); true when the host-side
  // handler took it.
  [[nodiscard]] virtual boost::asio::awaitable<bool> handle_file_transfer_control(std::string text) = 0;
  virtual void handle_file_chunk_frame(const std::optional<std::string>& session_id,
                                       std::vector<std::uint8_t> payload) = 0;
  // `text` is a "file-ack" message.
  virtual void record_file_ack(std::string_view text) = 0;
  // Runs on a blocking thread; the JSON answer, or the failure of the job.
  [[nodiscard]] virtual std::expected<nlohmann::json, std::string> handle_fs_request(const FsRequestHead& head,
                                                                                     std::string_view text) = 0;
};

// The desktop background. Both run on a blocking thread.
class HostBackground {
 public:
  virtual ~HostBackground() = default;
  // A JPEG thumbnail of the wallpaper, or nothing when none is found.
  [[nodiscard]] virtual std::optional<std::vector<std::uint8_t>> detect_wallpaper() = 0;
  [[nodiscard]] virtual std::vector<std::uint8_t> solid_color_thumbnail(std::uint8_t red, std::uint8_t green,
                                                                        std::uint8_t blue) = 0;
};

// The host's list of bridge handles, one per running session.
struct HostBridgeList {
  AsyncMutex lock;
  std::vector<transport::RelayHandle> handles;  // guarded by `lock`
};

// The loop's time limits; tests shorten them.
struct HostControlLimits {
  std::chrono::steady_clock::duration tick = std::chrono::seconds(5);
  // This long or longer since the last frame (more than 15 whole seconds)
  // ends the loop at a tick, once a keep-alive was seen.
  std::chrono::steady_clock::duration silence = std::chrono::seconds(16);
};

inline constexpr std::string_view kInputAccepted = "Input accepted by the remote system";
inline constexpr std::string_view kInputViewOnly = "The remote computer only allows viewing in this session";

// The background thumbnail's colour when the desktop has no wallpaper.
inline constexpr std::uint8_t kBackgroundRed = 58;
inline constexpr std::uint8_t kBackgroundGreen = 54;
inline constexpr std::uint8_t kBackgroundBlue = 72;

// Where the loop hands what the viewer sends, one call a kind of frame.
// Every default takes nothing: the frame is ignored and nothing goes back, as
// on a host without that subsystem.
class HostSessionSinks {
 public:
  virtual ~HostSessionSinks() = default;
  // `text` is one InputEvent JSON, as for `HostInputSink`; nothing when this
  // host takes no input, and then no input status goes back either.
  [[nodiscard]] virtual std::optional<std::expected<bool, std::string>> dispatch_input_event(
      std::string_view /*text*/, bool /*control_allowed*/) {
    return std::nullopt;
  }
  virtual void handle_clipboard_message(std::span<const std::uint8_t> /*payload*/) {}
  // The displays, the captured one and the lock state; nothing when display
  // frames go unanswered here.
  [[nodiscard]] virtual std::optional<video::DisplayList> display_list() { return std::nullopt; }
  // Captures display `index` from now on; nothing when display frames go
  // unanswered here, an error text when there is no such display.
  [[nodiscard]] virtual std::optional<std::expected<void, std::string>> select_capture_display(
      std::uint32_t /*index*/) {
    return std::nullopt;
  }
  // Offers a file control text, as for `HostFileTransfer`; nothing when this
  // host has no file side, and then its file-system requests and acks are
  // not taken either.
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<bool>> handle_file_transfer_control(std::string /*text*/) {
    co_return std::nullopt;
  }
  virtual void handle_file_chunk_frame(const std::optional<std::string>& /*session_id*/,
                                       std::vector<std::uint8_t> /*payload*/) {}
  virtual void record_file_ack(std::string_view /*text*/) {}
  // Runs on a blocking thread; asked only of a host with a file side.
  [[nodiscard]] virtual std::expected<nlohmann::json, std::string> handle_fs_request(const FsRequestHead& /*head*/,
                                                                                     std::string_view /*text*/) {
    return std::unexpected(std::string("This computer does not share its files"));
  }
  // Runs on a blocking thread: the JPEG thumbnail of the desktop background
  // (the wallpaper, or the plain colour when there is none); nothing when
  // this host sends none.
  [[nodiscard]] virtual std::optional<std::vector<std::uint8_t>> background_thumbnail() { return std::nullopt; }
};

// The host's subsystems as the areas implement them; each may be null, and
// the frames it would take are then ignored.
struct HostSubsystems {
  std::shared_ptr<HostInputSink> input = nullptr;
  std::shared_ptr<HostClipboardSink> clipboard = nullptr;
  std::shared_ptr<HostDisplayControl> displays = nullptr;
  std::shared_ptr<HostFileTransfer> files = nullptr;
  std::shared_ptr<HostBackground> background = nullptr;
};

// The sinks that hand each kind of frame to its subsystem in `parts`.
[[nodiscard]] std::shared_ptr<HostSessionSinks> make_host_session_sinks(HostSubsystems parts);

// What every loop runs with.
struct HostSessionLinks {
  Runtime* runtime = nullptr;   // blocking threads for the side tasks; must not be null
  AppEvents* events = nullptr;  // may be null: no events
  // keyframe_wanted and the wake counter; never null (a loop of its own by default).
  std::shared_ptr<video::CaptureSignals> capture = std::make_shared<video::CaptureSignals>();
  transport::RelayHandle bridge;  // this session's bridge queue
};

struct HostControlInputs {
  HostSessionLinks links;
  std::optional<std::string> session_id;
  std::shared_ptr<std::atomic<bool>> control_allowed;  // null counts as false
  std::shared_ptr<HostBridgeList> bridges;             // may be null: an empty list
  // Never null; the default ignores every frame it is handed.
  std::shared_ptr<HostSessionSinks> sinks = std::make_shared<HostSessionSinks>();
  std::shared_ptr<std::atomic<bool>> relay_closed_once;       // shared with the capture writer
  std::shared_ptr<std::atomic<bool>> relay_closed_reporting;  // null counts as false
  HostControlLimits limits;
  // File-system requests ("fs-roots", "fs-list", "fs-walk") being answered
  // now; shared by the copies of these inputs.
  std::shared_ptr<std::atomic<std::size_t>> fs_requests_in_flight = std::make_shared<std::atomic<std::size_t>>(0);
};

// File-control texts of this size or more are read beside the loop, in
// their order, at most this many waiting: the loop goes on with the frames
// behind them (input above all) while they are parsed.
inline constexpr std::size_t kLargeControlText = 64 * 1024;
inline constexpr std::size_t kLargeControlTextsQueued = 4;

// At most this many file-system requests of one session are answered at
// once; one more is refused at once with kFsRequestsBusy.
inline constexpr std::size_t kMaxFsRequestsInFlight = 4;
inline constexpr std::string_view kFsRequestsBusy = "Too many file requests at once. Try again.";

// The type-8 file-system request in `text`, or nothing when it is not one
// with a non-empty id.
[[nodiscard]] std::optional<FsRequestHead> read_fs_request_head(std::string_view text);

// Reads the control lane until the stop signal is true, the lane ends or the
// viewer falls silent, then reports "relay-closed" as the end calls for and
// sets the stop signal, which ends the session's other lane tasks. Side tasks
// it started (thumbnail, file-system answers) run to their end on their own.
boost::asio::awaitable<void> relay_host_control_loop(transport::FrameReaderState& reader, StopReceiver stop,
                                                     StopSender stop_sender, HostControlInputs inputs);

}  // namespace kavlud::host_session
