#pragma once
// The host's one screen capture, shared by every host session: the decision
// whether the running capture can serve a session or must be restarted, the
// start with its first-frame wait and its one retry with a fresh portal, the
// watch that the live encoder really publishes frames, the two ways of
// ending the capture (the unconditional stop of a full teardown and the
// release that stops it only when no host session is left) and the list of
// live host transports the capture's display list goes to.
//
// Lock order: the capture start lock, then the capture slot, then the host
// registry. A start never holds the slot and the registry together; a
// release reads the registry while it holds the slot.

#include "common/async_mutex.hpp"
#include "common/runtime.hpp"
#include "host_session/capture_hub.hpp"
#include "session_registry/session_registry.hpp"
#include "transport/bridge_queue.hpp"
#include "video/capture_signals.hpp"
#include "video/capture_start.hpp"
#include "video/privacy_mask.hpp"

#include "kavlud/core/crypto/relay_cipher.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kavlud::parallel_transport {
class ParallelSetupRegistry;
}

namespace kavlud::host_capture {

// The waits of a start; tests shorten them.
struct HostCaptureLimits {
  // How long a watched encoder may stay silent (outside a mask hold).
  std::chrono::milliseconds encoder_watch{8'000};
  std::chrono::milliseconds encoder_watch_pause{50};
  // Before the second try after a retained portal session did not resume.
  std::chrono::milliseconds fresh_portal_pause{300};
  // How long a start may wait for the user's answer in the desktop's
  // sharing dialog before the silence counts again (the portal start's own
  // limit).
  std::chrono::milliseconds permission{120'000};
};

// What a capture start needs of the program besides the hub and signals.
struct CaptureBackends {
  std::shared_ptr<video::CaptureDisplays> displays;
  std::shared_ptr<video::StreamCaptureSource> stream_source;  // may be null
  video::SasMask* mask = nullptr;                               // null: the process-wide mask
  // Emits "relay-capture-stopped" with the reason; may be empty.
  std::function<void(const std::string& message)> capture_stopped;
  // Whether the SAS privacy mask holds the capture back; empty: never.
  std::function<bool()> held_for_mask;
  // Whether a capture start waits for the user's answer in the desktop's
  // sharing dialog; empty: never.
  std::function<bool()> awaiting_permission;
  // Closes a retained portal and PipeWire session and waits for its threads;
  // empty: there is none.
  std::function<boost::asio::awaitable<std::expected<void, std::string>>()> await_pipewire_shutdown;
  // Sets the selected display from the stored choice (or 0); empty: nothing.
  std::function<void()> restore_selected_display;
  // Sets the selected display index; empty: nothing.
  std::function<void(std::uint32_t index)> set_selected_display;
};

// One lane the capture sends on: its cipher and its bridge handle. Two items
// with the same handle are the same lane.
struct LiveTransport {
  std::shared_ptr<core::RelayCipher> cipher;
  transport::RelayHandle handle;
};

// The shared capture state, one per program (shared by reference counting).
struct HostCapture {
  HostCapture(Runtime& runtime_, CaptureBackends backends_) : runtime(runtime_), backends(std::move(backends_)) {}
  HostCapture(const HostCapture&) = delete;
  HostCapture& operator=(const HostCapture&) = delete;

  Runtime& runtime;
  CaptureBackends backends;
  HostCaptureLimits limits;
  // Held by a start from its first step to its result; taken by a stop and
  // a release around the actual stop.
  AsyncMutex start_lock;
  video::CaptureSlot slot;
  // Above 0 while a stop or a release is under way: a capture that starts
  // meanwhile is told to stop at once.
  std::atomic<std::uint64_t> release_counter{0};
  // The frames go through the hub to every host session's writer.
  std::shared_ptr<host_session::CaptureHub> hub = std::make_shared<host_session::CaptureHub>();
  // The keyframe request, the frame-rate level and the wake counter.
  std::shared_ptr<video::CaptureSignals> signals = std::make_shared<video::CaptureSignals>();
  std::shared_ptr<video::CaptureMetrics> metrics = std::make_shared<video::CaptureMetrics>();
  // The running parallel-transport setups; may be null.
  const parallel_transport::ParallelSetupRegistry* setups = nullptr;

  // The live transport list.
  mutable std::mutex live_mutex;
  std::vector<LiveTransport> live;  // guarded by live_mutex

  // A snapshot of the live transport list's handles.
  [[nodiscard]] std::vector<transport::RelayHandle> live_handles() const;
  // The shared keyframe flag in the form the relay video lanes take.
  [[nodiscard]] std::shared_ptr<std::atomic<bool>> keyframe_flag() const;
  // Asks for a full refresh and wakes the capture loop.
  void request_keyframe() const { signals->request_keyframe(); }
  [[nodiscard]] std::uint64_t published_frames() const {
    return hub->published_frames.load(std::memory_order_relaxed);
  }
  [[nodiscard]] bool awaiting_permission() const { return backends.awaiting_permission && backends.awaiting_permission(); }
};

// Follows a capture start's wait for the user's permission: true while the
// wait is on and has lasted less than the permission limit, so a silent
// capture is not taken for a stalled one meanwhile.
class PermissionWait {
 public:
  [[nodiscard]] bool excuses_silence(const HostCapture& capture);

 private:
  std::optional<std::chrono::steady_clock::time_point> since_;
};

using CaptureResult = boost::asio::awaitable<std::expected<void, std::string>>;

// Starts or reuses the capture for `session_id` (none: the active session),
// waits for its first frame and, with `verify`, for a published frame. The
// error texts go to the caller unchanged.
[[nodiscard]] CaptureResult start_native_relay_capture_inner(std::shared_ptr<HostCapture> capture,
                                                             sessions::SessionRegistry& registry,
                                                             std::optional<std::string> session_id,
                                                             bool preserve_display, bool verify);

// True as soon as the published-frame counter differs from `baseline`;
// false after the watch limit without a change (a mask hold does not count).
[[nodiscard]] boost::asio::awaitable<bool> watch_live_encoder(std::shared_ptr<HostCapture> capture,
                                                              std::uint64_t baseline);

// Stops and joins the capture whatever sessions exist (the full teardown).
[[nodiscard]] boost::asio::awaitable<void> stop_session_capture(std::shared_ptr<HostCapture> capture);

// Stops the capture only when it no longer serves a registered host session
// (the end of one host session).
[[nodiscard]] boost::asio::awaitable<void> release_host_capture(std::shared_ptr<HostCapture> capture,
                                                               sessions::SessionRegistry& registry);

// Rebuilds the live transport list from the host registry and the
// parallel-transport setups. Never fails.
[[nodiscard]] boost::asio::awaitable<void> collect_live_transports(std::shared_ptr<HostCapture> capture,
                                                                  sessions::SessionRegistry& registry);

// The main window's report of its security overlay: sets or clears the
// capture's mask (the backends' own, else the process-wide one) and, when
// the mask changed, asks the capture for a full refresh. `capture` may be
// null (no capture in this process): the mask is still kept. The errors are
// apply_sas_capture_mask's.
[[nodiscard]] std::expected<void, std::string> set_sas_capture_mask(const HostCapture* capture,
                                                                    const video::SasOverlayArgs& args,
                                                                    const video::SasMaskWindow* main_window);

}  // namespace kavlud::host_capture
