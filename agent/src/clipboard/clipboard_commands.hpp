#pragma once
// The clipboard commands of the main window, as plain bodies: each clipboard
// access runs on a blocking thread of the runtime with a short-lived
// connection of its own. Text that a command puts on the clipboard stays
// served by the clipboard keeper until another program takes the clipboard.

#include "clipboard/clipboard_access.hpp"
#include "common/named_thread.hpp"
#include "common/runtime.hpp"
#include "transport/bridge_queue.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kavlud::clipboard {

inline constexpr std::string_view kClipboardTextTooLarge = "Clipboard text is too large";

// Keeps the connection of the last text a command set, and answers other
// programs' requests for it on the thread "kavlud-clip-keep" (started on
// first use, joined when the keeper goes).
class ClipboardKeeper {
 public:
  ClipboardKeeper() = default;
  ClipboardKeeper(const ClipboardKeeper&) = delete;
  ClipboardKeeper& operator=(const ClipboardKeeper&) = delete;
  ~ClipboardKeeper();

  // Serves `connection` from now on, dropping the one kept before.
  void keep(std::unique_ptr<ClipboardConnection> connection);

 private:
  void run(const StopReceiver& stop);
  std::mutex mutex_;
  std::unique_ptr<ClipboardConnection> kept_;  // guarded by mutex_
  NamedThread thread_;                         // guarded by mutex_ while starting
};

// The process-wide keeper.
[[nodiscard]] ClipboardKeeper& clipboard_keeper();

// What the commands use: how to open a connection and where set text is kept.
struct ClipboardAccess {
  ClipboardOpener open;
  ClipboardKeeper* keeper = nullptr;  // null: the process-wide keeper
};

// The process-wide access on $DISPLAY.
[[nodiscard]] ClipboardAccess default_clipboard_access();

// The clipboard's text when it is 1 to 262,144 bytes; nothing for no text
// or text outside that range; else the layer's error.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_clipboard_text(const ClipboardAccess& access);
// Sets `text` (also empty); "Clipboard text is too large" over the limit.
[[nodiscard]] std::expected<void, std::string> write_clipboard_text(const ClipboardAccess& access, std::string text);
// False for text outside 1 to 262,144 bytes; true once the clipboard holds
// `text` (written only when it differs); else the write's error.
[[nodiscard]] std::expected<bool, std::string> apply_clipboard_text(const ClipboardAccess& access, std::string text);

// get_clipboard_text: text or null.
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::json, std::string>> get_clipboard_text(
    Runtime& runtime, ClipboardAccess access);
// copy_to_clipboard (argument `text`): null.
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::json, std::string>> copy_to_clipboard(
    Runtime& runtime, ClipboardAccess access, std::string text);
// apply_remote_clipboard (argument `text`): true or false.
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::json, std::string>> apply_remote_clipboard(
    Runtime& runtime, ClipboardAccess access, std::string text);

// What relay_send_clipboard needs of the sessions.
class ClipboardRoute {
 public:
  virtual ~ClipboardRoute() = default;
  // The role recorded for the current transport: "initiator", "target" or none.
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<std::string>> transport_role() = 0;
  // The viewer's relay handle for the session, or the active viewer session's.
  [[nodiscard]] virtual boost::asio::awaitable<transport::RelayHandle> viewer_relay_handle(
      const std::optional<std::string>& session_id) = 0;
  // The host session's lanes (resolve_session_lanes), or its error text.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<transport::RelayHandle, std::string>> host_session_lanes(
      const std::string& session_id) = 0;
  // The live lanes of every host session (collect_host_lanes).
  [[nodiscard]] virtual boost::asio::awaitable<std::vector<transport::RelayHandle>> live_host_lanes() = 0;
  // With no live host lane: the host's shared relay handle once the active
  // session's keys are there, else their error ("Session encryption keys are
  // not ready").
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<transport::RelayHandle, std::string>> shared_host_relay() = 0;
};

// relay_send_clipboard (arguments `data`, base64, and `sessionId`): sends
// the decoded bytes unchanged as a type-3 frame, routed by the transport's
// role; null, or "Invalid IPC data (base64): {}", "The clipboard payload is
// too large", "No active session" or the sender's error.
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::json, std::string>> relay_send_clipboard(
    ClipboardRoute& route, std::string data, std::optional<std::string> session_id);

}  // namespace kavlud::clipboard
