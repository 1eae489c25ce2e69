#pragma once
// The capture side of Wayland capture: starting a capture on a retained,
// still healthy portal session or on a new one (portal thread + PipeWire
// thread), waiting for permission and the first frame, handing out frames
// and sending packets only while they belong to the live stream, moving the
// stream to another display, and the process-wide retained session that
// outlives each capture so the next one starts without a picker.
//
// Lock order: the start lock before the retained-session mutex before a
// session's lock (its input-sender mutex); no lock of PipeWireShared is held
// while one of these is taken.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/channel.hpp"
#include "common/named_thread.hpp"
#include "common/process_instance.hpp"
#include "common/watch.hpp"
#include "pipewire_capture/pipewire_shared.hpp"
#include "pipewire_capture/pipewire_stream.hpp"
#include "pipewire_capture/portal_session.hpp"
#include "video/display_message.hpp"
#include "video/stream_capturer.hpp"

namespace kavlud::pipewire_capture {

struct PipeWireCaptureTimeouts {
  std::chrono::milliseconds permission{120000};       // the portal's answer
  std::chrono::milliseconds first_frame_new{8000};    // first frame of a new session
  std::chrono::milliseconds first_frame_reused{2000}; // of a reused one
  std::chrono::milliseconds poll{50};
  std::chrono::milliseconds replace_pause{300};       // after stopping an unusable session
};

struct PipeWireCaptureSettings {
  PortalSettings portal;
  PipeWireStreamTimeouts stream;
  PipeWireCaptureTimeouts capture;
  std::size_t input_queue = 1024;  // queued input actions before send_portal_input refuses
};

// A thread of a session: named, joined by its owner, and able to say
// whether it is still running and whether it ended by an escaping exception.
class SessionThread {
 public:
  // Throws std::system_error when the thread cannot start.
  SessionThread(std::string_view name, std::function<void()> body);
  [[nodiscard]] bool running() const { return !state_->finished; }
  [[nodiscard]] bool failed() const { return state_->failed; }
  void join() { thread_.stop(); }

 private:
  struct State {
    std::atomic<bool> finished{false};
    std::atomic<bool> failed{false};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  NamedThread thread_;
};

// One portal session with its two threads.
struct PortalCaptureSession {
  std::shared_ptr<PipeWireShared> shared;
  std::shared_ptr<PipeWireLoopHandle> loop_handle;
  std::mutex pipewire_thread_mutex;
  std::optional<SessionThread> pipewire_thread;  // guarded by pipewire_thread_mutex
  std::mutex portal_thread_mutex;
  std::optional<SessionThread> portal_thread;  // guarded by portal_thread_mutex
  // The session lock: also guards changes of shared->capture_clients.
  std::mutex input_mutex;
  std::optional<Sender<PortalInputAction>> input_sender;
  // A place in the input queue kept for the ReleaseAll that the last
  // capture client sends, so a full queue cannot leave keys held.
  std::optional<SendPermit<PortalInputAction>> release_place;  // guarded by input_mutex
  UniqueFd portal_fd;  // every PipeWire thread gets a duplicate
  PipeWireStreamTimeouts stream_timeouts;

  PortalCaptureSession() = default;
  PortalCaptureSession(const PortalCaptureSession&) = delete;
  PortalCaptureSession& operator=(const PortalCaptureSession&) = delete;
  // Stops and joins what still runs.
  ~PortalCaptureSession();
};

// What a successful start gives the capture loop; owned by its thread.
// Destroying it releases its share of the session.
struct PipeWireCapture {
  std::optional<std::uint64_t> acked_sequence;
  std::optional<std::uint64_t> pending_sequence;
  std::optional<std::uint64_t> pending_generation;
  std::vector<std::uint8_t> frame;  // the handed-out frame, packed BGRA
  std::shared_ptr<PortalCaptureSession> session;
  bool reused = false;
  std::shared_ptr<PipeWireShared> shared;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t node = 0;

  PipeWireCapture() = default;
  PipeWireCapture(const PipeWireCapture&) = delete;
  PipeWireCapture& operator=(const PipeWireCapture&) = delete;
  ~PipeWireCapture();
};

struct CaptureStartFailure {
  std::string message;
  bool from_retained_session = false;
};

// The newest frame of the live stream (a view of capture.frame).
[[nodiscard]] std::expected<std::span<const std::uint8_t>, video::StreamFrameError> take_pipewire_frame(
    PipeWireCapture& capture);
// Whether the handed-out frame still belongs to the live stream; when it
// does, it is confirmed (acked) and the pending markers are cleared.
[[nodiscard]] bool pipewire_frame_still_current(PipeWireCapture& capture);
// Forgets the handed-out frame without confirming it.
void forget_pipewire_frame(PipeWireCapture& capture);
// Makes the handed-out frame the last delivered one (after an accepted send).
void confirm_pipewire_frame(PipeWireCapture& capture);

// Under the state lock, the test of pipewire_frame_still_current without
// confirming anything.
[[nodiscard]] bool pipewire_frame_current_locked(const PipeWireCapture& capture);

// Runs `send` (one push attempt of the packet of the handed-out frame; the
// capture loop calls this once per attempt and pauses between attempts
// without the lock) while holding the stream's state lock, so the stream
// cannot change under it, but only while the frame is current; none means
// stale: the packet was not sent.
template <typename Send>
[[nodiscard]] std::optional<std::invoke_result_t<Send&>> send_pipewire_packet(PipeWireCapture& capture, Send send) {
  if (!capture.pending_generation) return std::nullopt;
  std::lock_guard lock(capture.shared->state_lock);
  if (!pipewire_frame_current_locked(capture)) return std::nullopt;
  return send();
}

// Moves the capture to the display at `index`. Errors: "Display {} is
// unavailable in PipeWire", "The PipeWire stream did not stop during display
// change", "dup(PipeWire fd) failed: {}", "Could not restart the PipeWire
// stream: {}".
[[nodiscard]] std::expected<void, std::string> change_pipewire_display(PipeWireCapture& capture, std::uint32_t index);

void release_capture_client(PortalCaptureSession& session);
void stop_pipewire_threads(PortalCaptureSession& session);
[[nodiscard]] bool portal_session_alive(PortalCaptureSession& session);
[[nodiscard]] StreamGeneration live_stream_generation(PortalCaptureSession& session, std::uint32_t node);
// The node of the stream at `index`, also set as the requested node.
[[nodiscard]] std::expected<std::uint32_t, std::string> find_display_node(PipeWireShared& shared, std::uint32_t index);
// -1 stays -1.
[[nodiscard]] std::expected<UniqueFd, std::string> dup_pipewire_fd(int fd);

// Starts and retains Wayland capture sessions. The program's one is held by
// a ProcessInstance<PipeWireCaptureService> that its start-up context owns;
// tests make their own.
class PipeWireCaptureService {
 public:
  explicit PipeWireCaptureService(PipeWireCaptureSettings settings) : settings_(std::move(settings)) {}
  PipeWireCaptureService(const PipeWireCaptureService&) = delete;
  PipeWireCaptureService& operator=(const PipeWireCaptureService&) = delete;

  // Replaces the settings used by later starts.
  void configure(PipeWireCaptureSettings settings);

  // Blocks until the first frame of the display at `index` is there, or
  // fails. `cancel` true cancels the start.
  [[nodiscard]] std::expected<std::unique_ptr<PipeWireCapture>, CaptureStartFailure> start_pipewire_capture(
      std::uint32_t index, WatchReceiver<bool> cancel);
  // Closes the retained session when no capture uses it. Error: "PipeWire
  // is still in use by active capture ({})".
  [[nodiscard]] std::expected<void, std::string> release_pipewire_session();
  // Queues `action` to the retained session; false when it would not be
  // acted on. ReleaseAll also reaches an idle session.
  [[nodiscard]] bool send_portal_input(const PortalInputAction& action);
  [[nodiscard]] bool portal_input_available();
  // The displays of the retained session's streams, none without one.
  [[nodiscard]] std::optional<std::vector<video::DisplayInfo>> list_pipewire_displays();
  // The retained session, if any (for supervision and tests).
  [[nodiscard]] std::shared_ptr<PortalCaptureSession> retained_session();
  // Whether a start waits for the user's answer in the desktop's sharing
  // dialog (from the portal's request until its grant, refusal or time-out).
  [[nodiscard]] bool awaiting_permission() const noexcept { return permission_waits_.load() > 0; }
  // Told true when a start begins to wait for that answer and false when
  // the wait ends (on the starting thread); empty: nobody is told.
  void set_permission_listener(std::function<void(bool waiting)> listener);

 private:
  std::expected<std::unique_ptr<PipeWireCapture>, CaptureStartFailure> wait_first_frame(
      std::shared_ptr<PortalCaptureSession> session, std::uint32_t index, bool reused,
      const WatchReceiver<bool>& cancel, const PipeWireCaptureTimeouts& timeouts);

  std::mutex settings_mutex_;
  PipeWireCaptureSettings settings_;
  std::mutex capture_start_lock_;
  std::mutex retained_mutex_;
  std::shared_ptr<PortalCaptureSession> retained_;  // guarded by retained_mutex_
  std::atomic<int> permission_waits_{0};
  std::mutex listener_mutex_;
  std::function<void(bool)> permission_listener_;  // guarded by listener_mutex_
  void tell_permission_wait(bool waiting);
};

// The default settings with the token store of the user's configuration
// directory: what the program's service starts with.
[[nodiscard]] PipeWireCaptureSettings default_pipewire_capture_settings();

// The process's service, or nullptr while no owner holds one.
[[nodiscard]] PipeWireCaptureService* pipewire_capture_service() noexcept;

}  // namespace kavlud::pipewire_capture
