#pragma once
// The host control loop's file-transfer side for one hosted session: control
// texts go to the fetch worker's handler first, browse requests are answered
// from this computer's folders while the viewer holds the file-access right,
// chunk frames go into the transfer table.

#include "common/app_events.hpp"
#include "file_transfer/host_fetch.hpp"
#include "host_session/host_control.hpp"

#include <memory>
#include <mutex>
#include <optional>

namespace kavlud::file_transfer {

class HostSessionFiles final : public host_session::HostFileTransfer {
 public:
  HostSessionFiles(HostFileServices services, AppEvents* events) : services_(std::move(services)), events_(events) {}

  // The worker of the session's current capture and relay threads.
  void attach_worker(HostFileWorker worker);
  // Starts a worker for `bridge` and attaches it (the host capture threads'
  // file-worker hook).
  void start_worker(transport::RelayHandle bridge, std::shared_ptr<transport::FileLaneTable> lanes, StopReceiver stop,
                    HostWorkerLimits limits = {});

  boost::asio::awaitable<bool> handle_file_transfer_control(std::string text) override;
  void handle_file_chunk_frame(const std::optional<std::string>& session_id,
                               std::vector<std::uint8_t> payload) override;
  void record_file_ack(std::string_view text) override;
  std::expected<nlohmann::json, std::string> handle_fs_request(const host_session::FsRequestHead& head,
                                                               std::string_view text) override;

 private:
  HostFileServices services_;
  AppEvents* events_;
  std::mutex mutex_;
  std::optional<HostFileWorker> worker_;  // guarded by mutex_
};

}  // namespace kavlud::file_transfer
