#include "video/capture_start.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <system_error>
#include <utility>

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "kavlud/core/result.hpp"
#include "video/tile_pool.hpp"

namespace kavlud::video {
namespace {

constexpr std::string_view capture_thread_name = "kavlud-vp9-capture";

void capture_thread_main(CaptureServices services, std::shared_ptr<CaptureStartupReporter> reporter,
                         StopReceiver stop) {
  SystemCaptureClock clock;
  // Without its helpers the pool's absence only costs time: tiles are then
  // encoded one after the other.
  std::unique_ptr<TileEncodePool> pool;
  try {
    // The encoders stay when the capture restarts.
    pool = std::make_unique<TileEncodePool>(0, process_tile_encoders());
  } catch (const std::system_error& error) {
    log_line("capture", fmt::format("Could not start the tile encoders: {}", error.what()));
  }
  CaptureLoopContext context;
  context.stop = std::move(stop);
  context.displays = services.displays.get();
  context.publisher = services.publisher.get();
  context.signals = services.signals.get();
  context.metrics = services.metrics.get();
  context.mask = services.mask != nullptr ? services.mask : &process_sas_mask();
  context.reporter = reporter.get();
  context.capture_stopped = services.capture_stopped;
  context.clock = &clock;
  context.pool = pool.get();
  // The back end is chosen once per capture thread, by the session type.
  if (services.stream_source && services.stream_source->use_for_this_session()) {
    context.stream_source = services.stream_source.get();
  }
  capture_loop(context);
}

std::string arg_error(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::expected<bool, std::string> read_bool(const nlohmann::json& args, const char* key, std::string_view command) {
  const auto it = args.find(key);
  if (it == args.end()) return std::unexpected(arg_error(key, command, "missing field"));
  if (!it->is_boolean()) return std::unexpected(arg_error(key, command, "expected a boolean"));
  return it->get<bool>();
}

template <typename Int>
std::expected<Int, std::string> read_int(const nlohmann::json& args, const char* key, std::string_view command) {
  const auto it = args.find(key);
  if (it == args.end()) return std::unexpected(arg_error(key, command, "missing field"));
  constexpr auto lo = std::numeric_limits<Int>::min();
  constexpr auto hi = std::numeric_limits<Int>::max();
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(hi)) return static_cast<Int>(v);
  } else if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    if (v >= static_cast<std::int64_t>(lo) && v <= static_cast<std::int64_t>(hi)) return static_cast<Int>(v);
  } else {
    return std::unexpected(arg_error(key, command, "expected an integer"));
  }
  return std::unexpected(arg_error(key, command, "integer out of range"));
}

std::expected<std::optional<double>, std::string> read_optional_number(const nlohmann::json& args, const char* key,
                                                                    std::string_view command) {
  const auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::nullopt;
  if (!it->is_number()) return std::unexpected(arg_error(key, command, "expected a number"));
  return it->get<double>();
}

}  // namespace

std::expected<CaptureStart, std::string> start_native_capture(CaptureServices services,
                                                              std::optional<std::string> session_id) {
  auto [sender, receiver] = make_channel<CaptureStartupResult>(1);
  auto reporter = std::make_shared<CaptureStartupReporter>(std::move(sender));
  auto finished = std::make_shared<std::atomic<bool>>(false);
  try {
    NamedThread thread(capture_thread_name, [services = std::move(services), reporter = std::move(reporter),
                                             finished](StopReceiver stop) mutable {
      // Marks the end however the loop leaves.
      struct MarkFinished {
        std::atomic<bool>& flag;
        ~MarkFinished() { flag.store(true, std::memory_order_release); }
      } mark{*finished};
      capture_thread_main(std::move(services), std::move(reporter), std::move(stop));
    });
    return CaptureStart{CaptureHandle{std::move(session_id), std::move(thread), std::move(finished)},
                        std::move(receiver)};
  } catch (const std::system_error& error) {
    // The reporter went with the closure, which closes the start-up channel.
    return std::unexpected(fmt::format("Could not start screen capture: {}", error.what()));
  }
}

void stop_capture_handle(CaptureHandle handle) { handle.thread.stop(); }

boost::asio::awaitable<void> stop_native_capture(Runtime& runtime, CaptureSlot& slot) {
  // The handle travels behind a shared pointer: GCC 12 mishandles move-only
  // lambda captures that live in a co_await expression.
  auto handle = std::make_shared<std::optional<CaptureHandle>>();
  {
    auto locked = co_await slot.lock();
    handle->swap(*locked);
  }
  if (!handle->has_value()) co_return;
  auto job = [handle] {
    stop_capture_handle(std::move(**handle));
    handle->reset();
  };
  try {
    co_await runtime.run_blocking(std::move(job));
  } catch (const RuntimeStopped&) {
    // The runtime is going away; the last reference to the handle stops the
    // thread when it goes.
  }
}

std::expected<StartNativeRelayCaptureArgs, std::string> decode_start_native_relay_capture_args(
    const nlohmann::json& args) {
  constexpr std::string_view command = "start_native_relay_capture";
  StartNativeRelayCaptureArgs out;
  auto preserve = read_bool(args, "preserveDisplay", command);
  if (!preserve) return std::unexpected(preserve.error());
  out.preserve_display = *preserve;
  if (const auto it = args.find("sessionId"); it != args.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(arg_error("sessionId", command, "expected a string"));
    out.session_id = it->get<std::string>();
  }
  auto verify = read_bool(args, "verifyProgress", command);
  if (!verify) return std::unexpected(verify.error());
  out.verify_progress = *verify;
  return out;
}

std::expected<CaptureBoundsArgs, std::string> decode_capture_bounds_args(const nlohmann::json& args) {
  constexpr std::string_view command = "set_capture_bounds";
  CaptureBoundsArgs out;
  auto width = read_int<std::uint32_t>(args, "width", command);
  if (!width) return std::unexpected(width.error());
  auto height = read_int<std::uint32_t>(args, "height", command);
  if (!height) return std::unexpected(height.error());
  auto x = read_int<std::int32_t>(args, "offsetX", command);
  if (!x) return std::unexpected(x.error());
  auto y = read_int<std::int32_t>(args, "offsetY", command);
  if (!y) return std::unexpected(y.error());
  out.width = *width;
  out.height = *height;
  out.offset_x = *x;
  out.offset_y = *y;
  return out;
}

std::expected<SasOverlayArgs, std::string> decode_sas_capture_mask_args(const nlohmann::json& args) {
  constexpr std::string_view command = "set_sas_capture_mask";
  SasOverlayArgs out;
  out.visible = KAVLUD_TRY(read_bool(args, "visible", command));
  out.x = KAVLUD_TRY(read_optional_number(args, "x", command));
  out.y = KAVLUD_TRY(read_optional_number(args, "y", command));
  out.width = KAVLUD_TRY(read_optional_number(args, "width", command));
  out.height = KAVLUD_TRY(read_optional_number(args, "height", command));
  return out;
}

boost::asio::awaitable<std::expected<void, std::string>> start_native_relay_capture(
    StartNativeRelayCaptureArgs args, const StartRelayCaptureInner& inner) {
  co_return co_await inner(std::move(args.session_id), args.preserve_display, args.verify_progress);
}

void set_capture_bounds(const CaptureBoundsArgs& args, const SetCaptureArea& set_capture_area) {
  set_capture_area(args.width, args.height, args.offset_x, args.offset_y);
}

}  // namespace kavlud::video
