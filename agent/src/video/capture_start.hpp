#pragma once
// Starting and stopping the host's capture thread "kavlud-vp9-capture", and
// the bodies of the two main-window commands that drive capture directly:
// start_native_relay_capture and set_capture_bounds, and the argument
// decoders of those and of set_sas_capture_mask.

#include <boost/asio/awaitable.hpp>

#include <atomic>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/async_guarded.hpp"
#include "common/channel.hpp"
#include "common/named_thread.hpp"
#include "video/capture.hpp"
#include "video/stream_capturer.hpp"

namespace kavlud {
class Runtime;
}

namespace kavlud::video {

// A running capture, owned by whoever started it (the session's capture
// slot). Stopping it sets the stop signal and joins the thread.
struct CaptureHandle {
  std::optional<std::string> session_id;
  NamedThread thread;  // the stop signal's sender and the join handle
  // Turns true when the capture thread's work has returned (or thrown).
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
};

// The thread is there and has not yet returned.
[[nodiscard]] inline bool capture_alive(const CaptureHandle& handle) {
  return handle.thread.joinable() && !handle.finished->load(std::memory_order_acquire);
}

struct CaptureStart {
  CaptureHandle handle;
  // One value: success or why not; closes without one when the thread ends
  // first.
  Receiver<CaptureStartupResult> startup;
};

// What the capture thread shares with the rest of the host.
struct CaptureServices {
  std::shared_ptr<CaptureDisplays> displays;
  std::shared_ptr<CapturePublisher> publisher;
  std::shared_ptr<CaptureSignals> signals;
  std::shared_ptr<CaptureMetrics> metrics;
  // Emits "relay-capture-stopped" with the reason to every window.
  std::function<void(const std::string& message)> capture_stopped;
  // None: the process-wide mask.
  SasMask* mask = nullptr;
  // The stream back end (Wayland), when the program has one; the capture
  // thread uses it when it says so at the thread's start, otherwise the
  // displays' capturers.
  std::shared_ptr<StreamCaptureSource> stream_source;
};

// Spawns the capture thread; never waits for it. Errors: "Could not start
// screen capture: {}" with the system's text (nothing keeps running then).
[[nodiscard]] std::expected<CaptureStart, std::string> start_native_capture(CaptureServices services,
                                                                            std::optional<std::string> session_id);

// The blocking part of a stop: sets the stop signal and joins the thread (a
// thread that failed is joined all the same).
void stop_capture_handle(CaptureHandle handle);

using CaptureSlot = AsyncGuarded<std::optional<CaptureHandle>>;

// Empties the slot and, when it held a capture, stops it on the runtime's
// blocking pool, so no runtime worker waits for the thread.
[[nodiscard]] boost::asio::awaitable<void> stop_native_capture(Runtime& runtime, CaptureSlot& slot);

// The arguments of start_native_relay_capture.
struct StartNativeRelayCaptureArgs {
  bool preserve_display = false;
  std::optional<std::string> session_id;  // absent or null: none
  bool verify_progress = false;

  friend bool operator==(const StartNativeRelayCaptureArgs&, const StartNativeRelayCaptureArgs&) = default;
};

// The arguments of set_capture_bounds.
struct CaptureBoundsArgs {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t offset_x = 0;
  std::int32_t offset_y = 0;

  friend bool operator==(const CaptureBoundsArgs&, const CaptureBoundsArgs&) = default;
};

// Decode in the commands' key order and stop at the first failure, with the
// dispatcher's argument error: "invalid args `{key}` for command `{name}`:
// {reason}".
[[nodiscard]] std::expected<StartNativeRelayCaptureArgs, std::string> decode_start_native_relay_capture_args(
    const nlohmann::json& args);
[[nodiscard]] std::expected<CaptureBoundsArgs, std::string> decode_capture_bounds_args(const nlohmann::json& args);
// set_sas_capture_mask: "visible" is required; "x", "y", "width" and
// "height" are numbers, null or absent (both empty). Whether the values make
// sense is apply_sas_capture_mask's to judge.
[[nodiscard]] std::expected<SasOverlayArgs, std::string> decode_sas_capture_mask_args(const nlohmann::json& args);

// The (re)start with its first-frame wait that session supervision offers.
using StartRelayCaptureInner = std::function<boost::asio::awaitable<std::expected<void, std::string>>(
    std::optional<std::string> session_id, bool preserve_display, bool verify_progress)>;

// start_native_relay_capture: the inner start's result, its error text
// unchanged.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> start_native_relay_capture(
    StartNativeRelayCaptureArgs args, const StartRelayCaptureInner& inner);

// set_capture_bounds: hands the area to the input side's set_capture_area.
using SetCaptureArea = std::function<void(std::uint32_t width, std::uint32_t height, std::int32_t x, std::int32_t y)>;
void set_capture_bounds(const CaptureBoundsArgs& args, const SetCaptureArea& set_capture_area);

}  // namespace kavlud::video
