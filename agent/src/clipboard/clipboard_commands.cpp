#include "clipboard/clipboard_commands.hpp"

#include "clipboard/x11_selection.hpp"
#include "common/result.hpp"
#include "input/input_commands.hpp"
#include "transport/frame.hpp"

#include "kavlud/core/result.hpp"

#include <poll.h>

#include <exception>
#include <utility>

namespace kavlud::clipboard {

namespace {

ClipboardKeeper& keeper_of(const ClipboardAccess& access) {
  return access.keeper != nullptr ? *access.keeper : clipboard_keeper();
}

std::expected<std::unique_ptr<ClipboardConnection>, std::string> open(const ClipboardAccess& access) {
  if (!access.open) return std::unexpected(std::string("No clipboard is available"));
  return access.open();
}

std::string failure_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// Runs `job` on a blocking thread; its failure as "{what} failed: {}".
template <typename Job>
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> in_background(Runtime& runtime, std::string what,
                                                                               Job job) {
  std::exception_ptr failure;
  std::expected<nlohmann::json, std::string> result = nlohmann::json(nullptr);
  try {
    result = co_await runtime.run_blocking(std::move(job));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return std::unexpected(what + " failed: " + failure_text(failure));
  co_return result;
}

}  // namespace

ClipboardKeeper::~ClipboardKeeper() {
  thread_.stop();
  kept_.reset();
}

void ClipboardKeeper::keep(std::unique_ptr<ClipboardConnection> connection) {
  std::lock_guard lock(mutex_);
  kept_ = std::move(connection);
  if (!thread_.joinable()) {
    try {
      thread_ = NamedThread("kavlud-clip-keep", [this](StopReceiver stop) { run(stop); });
    } catch (const std::system_error&) {
      // Without the thread the text is served only while a command reads.
    }
  }
}

void ClipboardKeeper::run(const StopReceiver& stop) {
  while (!stop_requested(stop)) {
    int fd = -1;
    {
      std::lock_guard lock(mutex_);
      if (kept_) fd = kept_->event_fd();
    }
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 100) > 0 && (ready.revents & POLLIN) != 0) {
      std::lock_guard lock(mutex_);
      if (kept_) kept_->serve();
    }
  }
}

ClipboardKeeper& clipboard_keeper() {
  static ClipboardKeeper keeper;
  return keeper;
}

ClipboardAccess default_clipboard_access() {
  return ClipboardAccess{[] { return open_x11_clipboard(); }, nullptr};
}

std::expected<std::optional<std::string>, std::string> read_clipboard_text(const ClipboardAccess& access) {
  std::unique_ptr<ClipboardConnection> connection = KAVLUD_TRY(open(access));
  std::optional<ClipboardText> read = KAVLUD_TRY(connection->read_text());
  if (!read || read->oversized || read->text.empty()) return std::nullopt;
  return std::move(read->text);
}

std::expected<void, std::string> write_clipboard_text(const ClipboardAccess& access, std::string text) {
  if (text.size() > kMaxClipboardBytes) return std::unexpected(std::string(kClipboardTextTooLarge));
  std::unique_ptr<ClipboardConnection> connection = KAVLUD_TRY(open(access));
  KAVLUD_TRY(connection->set_text(std::move(text)));
  // Closing the connection would take the text off the clipboard at once.
  keeper_of(access).keep(std::move(connection));
  return {};
}

std::expected<bool, std::string> apply_clipboard_text(const ClipboardAccess& access, std::string text) {
  if (text.empty() || text.size() > kMaxClipboardBytes) return false;
  if (auto current = read_clipboard_text(access); current && *current && **current == text) return true;
  KAVLUD_TRY(write_clipboard_text(access, std::move(text)));
  return true;
}

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> get_clipboard_text(Runtime& runtime,
                                                                                     ClipboardAccess access) {
  auto job = [access]() -> std::expected<nlohmann::json, std::string> {
    std::optional<std::string> text = KAVLUD_TRY(read_clipboard_text(access));
    return text ? nlohmann::json(std::move(*text)) : nlohmann::json(nullptr);
  };
  co_return co_await in_background(runtime, "Background clipboard read", std::move(job));
}

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> copy_to_clipboard(Runtime& runtime,
                                                                                    ClipboardAccess access,
                                                                                    std::string text) {
  auto job = [access, text = std::move(text)]() mutable -> std::expected<nlohmann::json, std::string> {
    KAVLUD_TRY(write_clipboard_text(access, std::move(text)));
    return nlohmann::json(nullptr);
  };
  co_return co_await in_background(runtime, "Background clipboard write", std::move(job));
}

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> apply_remote_clipboard(Runtime& runtime,
                                                                                         ClipboardAccess access,
                                                                                         std::string text) {
  auto job = [access, text = std::move(text)]() mutable -> std::expected<nlohmann::json, std::string> {
    const bool applied = KAVLUD_TRY(apply_clipboard_text(access, std::move(text)));
    return nlohmann::json(applied);
  };
  co_return co_await in_background(runtime, "Background clipboard update", std::move(job));
}

namespace {

boost::asio::awaitable<std::expected<void, std::string>> send_on(transport::RelayHandle handle,
                                                                 const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> copy = payload;
  auto sent = co_await transport::send_clipboard_frame(std::move(handle), std::move(copy));
  if (!sent) co_return std::unexpected(std::move(sent.error().text));
  co_return std::expected<void, std::string>{};
}

}  // namespace

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> relay_send_clipboard(
    ClipboardRoute& route, std::string data, std::optional<std::string> session_id) {
  std::vector<std::uint8_t> payload;
  if (!data.empty()) {
    KAVLUD_CO_TRY(payload, input::decode_ipc_base64(data));
  }
  if (payload.size() > transport::kMaxRelayPayload) co_return std::unexpected(std::string(transport::kClipboardPayloadTooLarge));
  const std::optional<std::string> role = co_await route.transport_role();
  if (role == "initiator") {
    transport::RelayHandle handle = co_await route.viewer_relay_handle(session_id);
    KAVLUD_CO_TRY_VOID(co_await send_on(std::move(handle), payload));
    co_return nlohmann::json(nullptr);
  }
  if (role != "target") co_return std::unexpected(std::string("No active session"));
  if (session_id) {
    KAVLUD_CO_TRY(transport::RelayHandle lanes, co_await route.host_session_lanes(*session_id));
    KAVLUD_CO_TRY_VOID(co_await send_on(std::move(lanes), payload));
    co_return nlohmann::json(nullptr);
  }
  std::vector<transport::RelayHandle> live = co_await route.live_host_lanes();
  if (live.empty()) {
    KAVLUD_CO_TRY(transport::RelayHandle shared, co_await route.shared_host_relay());
    KAVLUD_CO_TRY_VOID(co_await send_on(std::move(shared), payload));
    co_return nlohmann::json(nullptr);
  }
  std::optional<std::string> last_error;
  bool any = false;
  for (transport::RelayHandle& handle : live) {
    auto sent = co_await send_on(handle, payload);
    if (sent) {
      any = true;
    } else {
      last_error = std::move(sent.error());
    }
  }
  if (any) co_return nlohmann::json(nullptr);
  co_return std::unexpected(last_error.value_or(std::string(transport::kBridgeNotRunning)));
}

}  // namespace kavlud::clipboard
