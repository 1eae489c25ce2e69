#include "app/file_commands.hpp"

#include "common/runtime.hpp"
#include "file_transfer/file_commands.hpp"
#include "file_transfer/window_context.hpp"
#include "i18n/catalogue.hpp"
#include "shell/bridge.hpp"
#include "shell/file_chooser.hpp"
#include "shell/main_thread_async.hpp"

#include <mutex>

namespace kavlud::app {
namespace {

namespace ft = file_transfer;

constexpr std::string_view kWindow = "file-transfer";

// The desktop's dialog, shown on the GTK thread while a blocking thread waits.
class DesktopFilePicker final : public ft::FilePicker {
 public:
  std::optional<std::string> choose_file(const std::string& title) override {
    return shell::choose_file_to_open_from_worker(title);
  }
};

struct InstalledServices {
  std::mutex mutex;
  FileCommandServices services;  // guarded by mutex
};

InstalledServices& installed() {
  static InstalledServices* slot = new InstalledServices();  // kept for the life of the process
  return *slot;
}

FileCommandServices services() {
  std::lock_guard lock(installed().mutex);
  return installed().services;
}

ft::FileTransferTable& table_of(const FileCommandServices& s) {
  return s.table != nullptr ? *s.table : ft::file_transfer_table();
}

const std::string& text_arg(const DecodedArgs& args, std::size_t i) { return args[i].get_ref<const std::string&>(); }

// Runs `job` on the blocking pool. The job is a named std::function so no
// temporary crosses the co_await.
boost::asio::awaitable<CommandResult> run_job(std::function<CommandResult()> job) {
  Runtime* runtime = services().runtime;
  CommandResult result = std::unexpected(std::string("File transfer is not available yet."));
  if (runtime == nullptr) co_return result;
  try {
    result = co_await runtime->run_blocking(std::move(job));
  } catch (const std::exception& error) {
    result = std::unexpected(std::string(error.what()));
  }
  co_return result;
}

// ---- Window ----

boost::asio::awaitable<CommandResult> open_file_transfer_window(DispatchContext context, DecodedArgs args) {
  const FileCommandServices s = services();
  std::optional<std::string> session = optional_text(args[0]);
  if (!session) session = co_await s.routes->active_session_id();
  const std::string session_id = session.value_or(std::string());
  std::optional<std::string> role;
  if (!session_id.empty()) role = co_await s.routes->session_role(session_id);
  if (!role) role = co_await s.routes->active_session_role();
  const std::string role_text = role.value_or("initiator");
  ft::store_file_transfer_window_context({session_id, role_text});

  shell::WindowOps* windows = context.windows;
  AppEvents* events = context.events;
  auto open_window = s.open_window;
  auto work = [windows, events, open_window, session_id, role_text]() -> std::expected<void, std::string> {
    const std::string title = i18n::translate_text("File transfer");
    if (windows != nullptr && windows->has_window(kWindow)) {
      (void)windows->set_title(kWindow, title);
      if (auto minimized = windows->is_minimized(kWindow); minimized && *minimized) (void)windows->unminimize(kWindow);
      (void)windows->show(kWindow);
      (void)windows->focus(kWindow);
      if (events != nullptr) (void)events->emit_all("file-transfer-init", {{"sessionId", session_id}, {"role", role_text}});
      return {};
    }
    if (!open_window) return std::unexpected(std::string(shell::kWindowUnavailable));
    shell::WindowOptions window_options;
    window_options.label = std::string(kWindow);
    window_options.page = ft::file_transfer_window_url(session_id, role_text);
    window_options.title = title;
    window_options.size = {960, 600};
    window_options.min_size = shell::WindowSize{720, 420};
    if (auto built = open_window(window_options); !built) return built;
    if (windows != nullptr) {
      (void)windows->show(kWindow);
      (void)windows->focus(kWindow);
    }
    return {};
  };
  auto opened = co_await shell::run_on_main_thread(std::move(work));
  co_return null_or_error(opened);
}

boost::asio::awaitable<CommandResult> close_file_transfer_window(DispatchContext context, DecodedArgs) {
  shell::WindowOps* windows = context.windows;
  auto work = [windows] {
    if (windows != nullptr) destroy_file_transfer_window(*windows);
  };
  co_await shell::run_on_main_thread(std::move(work));
  co_return nlohmann::json(nullptr);
}

boost::asio::awaitable<CommandResult> emit_file_transfer_event(DispatchContext context, DecodedArgs args) {
  const std::string& event = text_arg(args, 0);
  if (!shell::is_valid_event_name(event)) {
    co_return std::unexpected("only alphanumeric, '-', '/', ':', '_' permitted for event names: " + event);
  }
  if (context.events == nullptr) co_return nlohmann::json(nullptr);
  co_return null_or_error(context.events->emit_all(event, args[1]));
}

// ---- The wire ----

boost::asio::awaitable<CommandResult> relay_send_file(DispatchContext, DecodedArgs args) {
  const FileCommandServices s = services();
  std::string msg_type = text_arg(args, 0);
  std::string data = text_arg(args, 1);
  std::optional<std::string> session = optional_text(args[2]);
  auto sent = co_await ft::relay_send_file(*s.routes, table_of(s), std::move(msg_type), std::move(data),
                                           std::move(session));
  co_return null_or_error(sent);
}

boost::asio::awaitable<CommandResult> relay_stream_file(DispatchContext, DecodedArgs args) {
  const FileCommandServices s = services();
  if (s.runtime == nullptr) co_return std::unexpected(std::string("File transfer is not available yet."));
  std::string id = text_arg(args, 0);
  std::optional<std::string> session = optional_text(args[1]);
  auto streamed = co_await ft::relay_stream_file(*s.runtime, *s.routes, table_of(s), std::move(id), std::move(session));
  if (!streamed) co_return std::unexpected(streamed.error());
  co_return nlohmann::json(ft::to_json(*streamed));
}

// ---- Local folders ----

boost::asio::awaitable<CommandResult> file_transfer_local_roots(DispatchContext, DecodedArgs) {
  std::function<CommandResult()> job = [folders = services().folders]() -> CommandResult {
    auto roots = ft::fs_roots(folders);
    if (!roots) return std::unexpected(roots.error());
    return nlohmann::json(ft::to_json(*roots));
  };
  co_return co_await run_job(std::move(job));
}

boost::asio::awaitable<CommandResult> file_transfer_list_dir(DispatchContext, DecodedArgs args) {
  std::function<CommandResult()> job = [folders = services().folders, path = optional_text(args[0])]() -> CommandResult {
    auto listing = ft::fs_list_dir(path, folders);
    if (!listing) return std::unexpected(listing.error());
    return nlohmann::json(ft::to_json(*listing));
  };
  co_return co_await run_job(std::move(job));
}

boost::asio::awaitable<CommandResult> file_transfer_walk_paths(DispatchContext, DecodedArgs args) {
  std::function<CommandResult()> job = [paths = args[0].get<std::vector<std::string>>()]() -> CommandResult {
    auto files = ft::fs_walk_paths(paths);
    if (!files) return std::unexpected(files.error());
    return nlohmann::json(ft::to_json(*files));
  };
  co_return co_await run_job(std::move(job));
}

boost::asio::awaitable<CommandResult> file_transfer_pick(DispatchContext, DecodedArgs) {
  std::shared_ptr<ft::FilePicker> picker = services().picker;
  if (!picker) picker = std::make_shared<DesktopFilePicker>();
  std::function<CommandResult()> job = [picker]() -> CommandResult {
    auto picked = ft::pick_file_to_send(*picker, i18n::translate_text("Choose a file to send"));
    if (!picked) return std::unexpected(picked.error());
    if (!*picked) return nlohmann::json(nullptr);
    return nlohmann::json(ft::to_json(**picked));
  };
  co_return co_await run_job(std::move(job));
}

// ---- The transfer table ----

boost::asio::awaitable<CommandResult> file_transfer_prepare_send(DispatchContext, DecodedArgs args) {
  ft::FileTransferTable* table = &table_of(services());
  std::function<CommandResult()> job = [table, path = text_arg(args, 0), id = optional_text(args[1])]() -> CommandResult {
    auto prepared = table->prepare_send(path, id);
    if (!prepared) return std::unexpected(prepared.error());
    return nlohmann::json(ft::to_json(*prepared));
  };
  co_return co_await run_job(std::move(job));
}

boost::asio::awaitable<CommandResult> file_transfer_prepare_receive(DispatchContext, DecodedArgs args) {
  ft::FileTransferTable* table = &table_of(services());
  std::function<CommandResult()> job = [table, id = text_arg(args, 0), name = text_arg(args, 1),
                                        size = args[2].get<std::uint64_t>(), dest = optional_text(args[3]),
                                        relative = optional_text(args[4])]() -> CommandResult {
    auto prepared = table->prepare_receive(id, name, size, dest, relative);
    if (!prepared) return std::unexpected(prepared.error());
    return nlohmann::json(ft::to_json(*prepared));
  };
  co_return co_await run_job(std::move(job));
}

boost::asio::awaitable<CommandResult> file_transfer_read_chunk(DispatchContext, DecodedArgs args) {
  ft::FileTransferTable* table = &table_of(services());
  std::optional<std::uint64_t> max_len;
  if (!args[1].is_null()) max_len = args[1].get<std::uint64_t>();
  std::function<CommandResult()> job = [table, id = text_arg(args, 0), max_len]() -> CommandResult {
    auto chunk = table->read_chunk_base64(id, max_len);
    if (!chunk) return std::unexpected(chunk.error());
    return nlohmann::json(*chunk);
  };
  co_return co_await run_job(std::move(job));
}

boost::asio::awaitable<CommandResult> file_transfer_write_chunk(DispatchContext, DecodedArgs args) {
  ft::FileTransferTable* table = &table_of(services());
  std::function<CommandResult()> job = [table, id = text_arg(args, 0), offset = args[1].get<std::uint64_t>(),
                                        data = text_arg(args, 2)]() -> CommandResult {
    auto written = table->write_chunk(id, offset, data);
    if (!written) return std::unexpected(written.error());
    return nlohmann::json(*written);
  };
  co_return co_await run_job(std::move(job));
}

boost::asio::awaitable<CommandResult> file_transfer_finish_receive(DispatchContext, DecodedArgs args) {
  ft::FileTransferTable* table = &table_of(services());
  std::function<CommandResult()> job = [table, id = text_arg(args, 0)]() -> CommandResult {
    auto path = table->finish_receive(id);
    if (!path) return std::unexpected(path.error());
    return nlohmann::json(*path);
  };
  co_return co_await run_job(std::move(job));
}

boost::asio::awaitable<CommandResult> file_transfer_cancel(DispatchContext, DecodedArgs args) {
  ft::FileTransferTable* table = &table_of(services());
  std::function<CommandResult()> job = [table, id = text_arg(args, 0)]() -> CommandResult {
    table->cancel(id);
    return nlohmann::json(nullptr);
  };
  co_return co_await run_job(std::move(job));
}

boost::asio::awaitable<CommandResult> file_transfer_cancel_all(DispatchContext, DecodedArgs) {
  ft::FileTransferTable* table = &table_of(services());
  std::function<CommandResult()> job = [table]() -> CommandResult {
    table->cancel_all();
    return nlohmann::json(nullptr);
  };
  co_return co_await run_job(std::move(job));
}

constexpr std::pair<std::string_view, FileCommandBody> kBodies[] = {
    {"close_file_transfer_window", close_file_transfer_window},
    {"emit_file_transfer_event", emit_file_transfer_event},
    {"file_transfer_cancel", file_transfer_cancel},
    {"file_transfer_cancel_all", file_transfer_cancel_all},
    {"file_transfer_finish_receive", file_transfer_finish_receive},
    {"file_transfer_list_dir", file_transfer_list_dir},
    {"file_transfer_local_roots", file_transfer_local_roots},
    {"file_transfer_pick", file_transfer_pick},
    {"file_transfer_prepare_receive", file_transfer_prepare_receive},
    {"file_transfer_prepare_send", file_transfer_prepare_send},
    {"file_transfer_read_chunk", file_transfer_read_chunk},
    {"file_transfer_walk_paths", file_transfer_walk_paths},
    {"file_transfer_write_chunk", file_transfer_write_chunk},
    {"open_file_transfer_window", open_file_transfer_window},
    {"relay_send_file", relay_send_file},
    {"relay_stream_file", relay_stream_file},
};

}  // namespace

// ---- NoFileSessions ----

boost::asio::awaitable<std::optional<std::string>> NoFileSessions::active_session_id() { co_return std::nullopt; }
boost::asio::awaitable<std::optional<std::string>> NoFileSessions::active_session_role() { co_return std::nullopt; }
boost::asio::awaitable<std::optional<std::string>> NoFileSessions::session_role(const std::string&) {
  co_return std::nullopt;
}
boost::asio::awaitable<transport::RelayHandle> NoFileSessions::viewer_relay_handle(const std::optional<std::string>&) {
  co_return transport::make_relay_handle();
}
boost::asio::awaitable<std::expected<transport::RelayHandle, std::string>> NoFileSessions::host_session_lanes(
    const std::optional<std::string>&) {
  co_return std::unexpected(std::string("Session encryption keys are not ready"));
}
boost::asio::awaitable<std::shared_ptr<transport::FileLaneTable>> NoFileSessions::file_lanes(
    const std::optional<std::string>&, std::string_view) {
  co_return nullptr;
}

void install_file_command_services(FileCommandServices s) {
  if (!s.routes) s.routes = std::make_shared<NoFileSessions>();
  std::lock_guard lock(installed().mutex);
  installed().services = std::move(s);
}

std::span<const std::pair<std::string_view, FileCommandBody>> file_command_bodies() { return kBodies; }

void destroy_file_transfer_window(shell::WindowOps& windows) {
  if (windows.has_window(kWindow)) (void)windows.close(kWindow);
}

void on_file_transfer_window_close_requested(AppEvents& events) {
  std::optional<ft::FileTransferWindowContext> context = ft::take_file_transfer_window_context();
  if (!context || context->role != "initiator") return;
  (void)events.emit_to("main", "file-transfer-window-closed", {{"sessionId", context->session_id}});
}

}  // namespace kavlud::app
