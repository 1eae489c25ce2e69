#pragma once
// File transfer over the session registry: the routes the file commands take
// (the active session and its role, a session's role, its bridge slot and
// file lanes), the file side of every hosted session (its fetch worker and
// the handler the host control loop calls), the viewer's two file sinks, and
// what ends with a session.
//
// The session starts and the teardown call the SessionFiles functions:
// - host, each time a hosted session's capture and relay threads start:
//   attach_host_session (its answer is the file side of HostSubsystems);
// - viewer, from the session's ViewerSessionSinks: record_file_ack and
//   handle_viewer_file_chunk;
// - teardown, when a session ends: end_session (that session's worker stops,
//   every transfer is cancelled); at quit: end_all.

#include "common/app_events.hpp"
#include "common/runtime.hpp"
#include "common/watch.hpp"
#include "file_transfer/file_routes.hpp"
#include "file_transfer/host_fetch.hpp"
#include "file_transfer/host_files.hpp"
#include "file_transfer/local_fs.hpp"
#include "file_transfer/transfer_table.hpp"
#include "session_registry/session_registry.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kavlud::parallel_transport {
class ParallelSetupRegistry;
}

namespace kavlud::file_sessions {

// The file commands' routes over a session registry: the active-session
// slot, the host and viewer maps, and the registry's lookups. `setups` may be
// null.
class RegistryFileRoutes final : public file_transfer::FileSessionRoutes {
 public:
  // Keeps the registry (usually an aliasing pointer into the application
  // state) alive as long as the routes.
  explicit RegistryFileRoutes(std::shared_ptr<sessions::SessionRegistry> registry,
                              const parallel_transport::ParallelSetupRegistry* setups = nullptr)
      : owner_(std::move(registry)), registry_(*owner_), setups_(setups) {}
  // Over a registry that outlives the routes.
  explicit RegistryFileRoutes(sessions::SessionRegistry& registry,
                              const parallel_transport::ParallelSetupRegistry* setups = nullptr)
      : registry_(registry), setups_(setups) {}

  boost::asio::awaitable<std::optional<std::string>> active_session_id() override;
  boost::asio::awaitable<std::optional<std::string>> active_session_role() override;
  boost::asio::awaitable<std::optional<std::string>> session_role(const std::string& session_id) override;
  boost::asio::awaitable<transport::RelayHandle> viewer_relay_handle(
      const std::optional<std::string>& session_id) override;
  boost::asio::awaitable<std::expected<transport::RelayHandle, std::string>> host_session_lanes(
      const std::optional<std::string>& session_id) override;
  boost::asio::awaitable<std::shared_ptr<transport::FileLaneTable>> file_lanes(
      const std::optional<std::string>& session_id, std::string_view role) override;

 private:
  std::shared_ptr<sessions::SessionRegistry> owner_;  // null when not owned
  sessions::SessionRegistry& registry_;
  const parallel_transport::ParallelSetupRegistry* setups_;
};

// What the file side of the sessions reaches. The pointers outlive it.
struct SessionFileServices {
  Runtime* runtime = nullptr;                     // null: host sessions get no fetch worker
  file_transfer::FileTransferTable* table = nullptr;  // null: the process-wide table
  AppEvents* events = nullptr;                    // may be null: no events
  file_transfer::LocalFolders folders = file_transfer::desktop_local_folders();
  file_transfer::HostWorkerLimits limits;
};

// The cells of a hosted session that its file side uses.
struct HostSessionCells {
  std::string session_id;
  // The viewer may browse and copy this host's files while it is true; null
  // counts as false.
  std::shared_ptr<std::atomic<bool>> can_control;
  transport::RelayHandle bridge_slot;
  std::shared_ptr<transport::FileLaneTable> file_lanes;
};

// The cells of the host entry `session_id`; "Session not found" without one.
[[nodiscard]] boost::asio::awaitable<std::expected<HostSessionCells, std::string>> host_session_cells(
    sessions::SessionRegistry& registry, std::string session_id);

class SessionFiles {
 public:
  explicit SessionFiles(SessionFileServices services = {});
  ~SessionFiles();
  SessionFiles(const SessionFiles&) = delete;
  SessionFiles& operator=(const SessionFiles&) = delete;

  // Replaces the services; sessions attached before keep theirs.
  void configure(SessionFileServices services);

  // Host: the start of a hosted session's capture and relay threads. The
  // session's file side (one per session id, kept across restarts) gets a new
  // fetch worker on the session's bridge slot and file lanes; the worker of
  // an earlier start stops. Answers the file side of HostSubsystems.
  [[nodiscard]] std::shared_ptr<host_session::HostFileTransfer> attach_host_session(const HostSessionCells& cells);
  // The same for the host entry `session_id` of `registry`.
  [[nodiscard]] boost::asio::awaitable<std::expected<std::shared_ptr<host_session::HostFileTransfer>, std::string>>
  attach_host_session(sessions::SessionRegistry& registry, std::string session_id);
  // Host: the session's worker stops and its file side is forgotten; nothing
  // for an unknown id.
  void detach_host_session(std::string_view session_id);
  [[nodiscard]] bool host_session_attached(std::string_view session_id) const;
  // Host: a chunk frame's payload from a file lane of the attached session
  // `session_id`; dropped when that session is not attached.
  void handle_host_file_chunk(std::string_view session_id, const std::optional<std::string>& lane_session,
                              std::vector<std::uint8_t> payload);

  // Viewer sinks: a "file-ack" text from the host, and a chunk frame's payload.
  void record_file_ack(std::string_view text);
  void handle_viewer_file_chunk(const std::optional<std::string>& session_id, std::span<const std::uint8_t> payload);

  // A session ended: its host worker (if any) stops, and every transfer of
  // the table is cancelled (their temporary files deleted, on the runtime's
  // blocking pool).
  [[nodiscard]] boost::asio::awaitable<void> end_session(std::string session_id);
  // Every worker stops and every transfer is cancelled, in place (the quit
  // path; deletes files on the calling thread).
  void end_all();

  [[nodiscard]] file_transfer::FileTransferTable& table() const;

 private:
  struct HostSlot {
    std::shared_ptr<file_transfer::HostSessionFiles> files;
    StopSender stop;
  };

  mutable std::mutex mutex_;
  SessionFileServices services_;                                 // guarded by mutex_
  std::map<std::string, HostSlot, std::less<>> hosts_;           // guarded by mutex_
};

// The process-wide instance over the process-wide table; the agent sets its
// runtime and events at start-up (configure).
[[nodiscard]] SessionFiles& session_files();

}  // namespace kavlud::file_sessions
