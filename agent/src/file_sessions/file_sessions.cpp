#include "file_sessions/file_sessions.hpp"

#include "file_transfer/file_stream.hpp"
#include "session_registry/session_lookups.hpp"

#include <functional>
#include <utility>
#include <vector>

namespace kavlud::file_sessions {
namespace asio = boost::asio;
namespace ft = file_transfer;

// ---- Routes ----

asio::awaitable<std::optional<std::string>> RegistryFileRoutes::active_session_id() {
  auto slot = co_await registry_.active_session_id.lock();
  co_return *slot;
}

asio::awaitable<std::optional<std::string>> RegistryFileRoutes::active_session_role() {
  auto slot = co_await registry_.active_role.lock();
  co_return *slot;
}

asio::awaitable<std::optional<std::string>> RegistryFileRoutes::session_role(const std::string& session_id) {
  {
    auto hosts = co_await registry_.host.lock();
    if (sessions::find_host_session(*hosts, session_id) != nullptr) co_return std::string(sessions::kRoleTarget);
  }
  auto viewers = co_await registry_.viewer.lock();
  if (viewers->sessions.contains(session_id)) co_return std::string(sessions::kRoleInitiator);
  co_return std::nullopt;
}

asio::awaitable<transport::RelayHandle> RegistryFileRoutes::viewer_relay_handle(
    const std::optional<std::string>& session_id) {
  co_return co_await sessions::resolve_relay_handle(registry_, session_id);
}

asio::awaitable<std::expected<transport::RelayHandle, std::string>> RegistryFileRoutes::host_session_lanes(
    const std::optional<std::string>& session_id) {
  auto lanes = co_await sessions::resolve_session_lanes(registry_, setups_, session_id);
  if (!lanes) co_return std::unexpected(std::move(lanes).error());
  co_return std::move(lanes->bridge_slot);
}

asio::awaitable<std::shared_ptr<transport::FileLaneTable>> RegistryFileRoutes::file_lanes(
    const std::optional<std::string>& session_id, std::string_view role) {
  co_return co_await sessions::resolve_file_lanes(registry_, session_id, std::string(role));
}

// ---- Host cells ----

asio::awaitable<std::expected<HostSessionCells, std::string>> host_session_cells(sessions::SessionRegistry& registry,
                                                                                 std::string session_id) {
  auto hosts = co_await registry.host.lock();
  const sessions::HostSessionEntry* entry = sessions::find_host_session(*hosts, session_id);
  if (entry == nullptr) co_return std::unexpected(std::string(sessions::kSessionNotFound));
  co_return HostSessionCells{session_id, entry->can_control, entry->bridge_slot, entry->file_lanes};
}

// ---- SessionFiles ----

SessionFiles::SessionFiles(SessionFileServices services) : services_(std::move(services)) {}

SessionFiles::~SessionFiles() {
  std::lock_guard lock(mutex_);
  for (auto& [id, slot] : hosts_) slot.stop.set(true);
}

void SessionFiles::configure(SessionFileServices services) {
  std::lock_guard lock(mutex_);
  services_ = std::move(services);
}

ft::FileTransferTable& SessionFiles::table() const {
  std::lock_guard lock(mutex_);
  return services_.table != nullptr ? *services_.table : ft::file_transfer_table();
}

std::shared_ptr<host_session::HostFileTransfer> SessionFiles::attach_host_session(const HostSessionCells& cells) {
  std::lock_guard lock(mutex_);
  auto [stop_tx, stop_rx] = make_stop_signal();
  auto found = hosts_.find(cells.session_id);
  if (found == hosts_.end()) {
    ft::HostFileServices host;
    host.runtime = services_.runtime;
    host.table = services_.table != nullptr ? services_.table : &ft::file_transfer_table();
    host.folders = services_.folders;
    // The right is read per request: taking control away stops browsing and
    // copying at once.
    host.access_allowed = [can_control = cells.can_control] { return can_control && can_control->load(); };
    auto files = std::make_shared<ft::HostSessionFiles>(std::move(host), services_.events);
    found = hosts_.emplace(cells.session_id, HostSlot{std::move(files), stop_tx}).first;
  } else {
    // The worker of the earlier start ends; the file side stays.
    found->second.stop.set(true);
    found->second.stop = stop_tx;
  }
  // Without a runtime (nothing configured yet) there is no worker: fetch
  // requests then go on to the page like any other control text.
  if (services_.runtime != nullptr) {
    found->second.files->start_worker(cells.bridge_slot, cells.file_lanes, std::move(stop_rx), services_.limits);
  }
  return found->second.files;
}

asio::awaitable<std::expected<std::shared_ptr<host_session::HostFileTransfer>, std::string>>
SessionFiles::attach_host_session(sessions::SessionRegistry& registry, std::string session_id) {
  auto cells = co_await host_session_cells(registry, std::move(session_id));
  if (!cells) co_return std::unexpected(std::move(cells).error());
  co_return attach_host_session(*cells);
}

void SessionFiles::detach_host_session(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  auto found = hosts_.find(session_id);
  if (found == hosts_.end()) return;
  found->second.stop.set(true);
  hosts_.erase(found);
}

bool SessionFiles::host_session_attached(std::string_view session_id) const {
  std::lock_guard lock(mutex_);
  return hosts_.contains(session_id);
}

void SessionFiles::handle_host_file_chunk(std::string_view session_id, const std::optional<std::string>& lane_session,
                                          std::vector<std::uint8_t> payload) {
  std::shared_ptr<file_transfer::HostSessionFiles> files;
  {
    std::lock_guard lock(mutex_);
    if (auto found = hosts_.find(session_id); found != hosts_.end()) files = found->second.files;
  }
  if (files) files->handle_file_chunk_frame(lane_session, std::move(payload));
}

void SessionFiles::record_file_ack(std::string_view text) { table().acks().record(text); }

void SessionFiles::handle_viewer_file_chunk(const std::optional<std::string>& session_id,
                                            std::span<const std::uint8_t> payload) {
  AppEvents* events = nullptr;
  {
    std::lock_guard lock(mutex_);
    events = services_.events;
  }
  ft::handle_file_chunk_frame(table(), events, session_id, payload);
}

asio::awaitable<void> SessionFiles::end_session(std::string session_id) {
  detach_host_session(session_id);
  Runtime* runtime = nullptr;
  {
    std::lock_guard lock(mutex_);
    runtime = services_.runtime;
  }
  ft::FileTransferTable& transfers = table();
  if (runtime == nullptr) {
    transfers.cancel_all();
    co_return;
  }
  std::function<void()> job = [&transfers] { transfers.cancel_all(); };
  try {
    co_await runtime->run_blocking(std::move(job));
  } catch (const std::exception&) {
    // The pool is gone (the runtime stops): nothing is left undone.
    transfers.cancel_all();
  }
}

void SessionFiles::end_all() {
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, slot] : hosts_) slot.stop.set(true);
    hosts_.clear();
  }
  table().cancel_all();
}

SessionFiles& session_files() {
  static SessionFiles* instance = new SessionFiles();  // kept for the life of the process
  return *instance;
}

}  // namespace kavlud::file_sessions
