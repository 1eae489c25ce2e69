#pragma once
// The file-transfer commands: the window (open, close, events), the two
// wire commands, and the table and local-folder commands. Every body runs as
// a task of the runtime; file-system work goes to the blocking pool and
// window work to the GTK thread, so neither the GTK thread nor a runtime
// worker waits on the disk.

#include "app/command_context.hpp"
#include "file_transfer/file_routes.hpp"
#include "file_transfer/local_fs.hpp"
#include "file_transfer/transfer_table.hpp"
#include "shell/shell.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

namespace kavlud {
class Runtime;
}

namespace kavlud::app {

// The session routes before the agent installs its routes over the session
// registry (file_sessions::RegistryFileRoutes): there is no active session
// and no session is known.
class NoFileSessions final : public file_transfer::FileSessionRoutes {
 public:
  boost::asio::awaitable<std::optional<std::string>> active_session_id() override;
  boost::asio::awaitable<std::optional<std::string>> active_session_role() override;
  boost::asio::awaitable<std::optional<std::string>> session_role(const std::string& session_id) override;
  boost::asio::awaitable<transport::RelayHandle> viewer_relay_handle(
      const std::optional<std::string>& session_id) override;
  boost::asio::awaitable<std::expected<transport::RelayHandle, std::string>> host_session_lanes(
      const std::optional<std::string>& session_id) override;
  boost::asio::awaitable<std::shared_ptr<transport::FileLaneTable>> file_lanes(
      const std::optional<std::string>& session_id, std::string_view role) override;
};

// What the bodies reach besides the dispatch context. Installed once at
// start-up, before the first page call; tests install their own.
struct FileCommandServices {
  Runtime* runtime = nullptr;
  file_transfer::FileTransferTable* table = nullptr;  // null: the process-wide table
  std::shared_ptr<file_transfer::FileSessionRoutes> routes = std::make_shared<NoFileSessions>();
  std::shared_ptr<file_transfer::FilePicker> picker;  // null: the desktop's dialog
  file_transfer::LocalFolders folders = file_transfer::desktop_local_folders();
  // Builds a window at run time (the shell's open_window); GTK thread.
  std::function<std::expected<void, std::string>(const shell::WindowOptions&)> open_window;
};
void install_file_command_services(FileCommandServices services);

using FileCommandBody = boost::asio::awaitable<CommandResult> (*)(DispatchContext, DecodedArgs);
// The bodies by command name, for the dispatcher's table.
[[nodiscard]] std::span<const std::pair<std::string_view, FileCommandBody>> file_command_bodies();

// Asks the "file-transfer" window to close as its own close button would.
// GTK thread.
void destroy_file_transfer_window(shell::WindowOps& windows);

// The window-event handler's part for a close request of "file-transfer":
// tells the main window which viewer session's window closed. Any thread.
void on_file_transfer_window_close_requested(AppEvents& events);

}  // namespace kavlud::app
