#include "file_transfer/host_files.hpp"

namespace kavlud::file_transfer {

void HostSessionFiles::attach_worker(HostFileWorker worker) {
  std::lock_guard lock(mutex_);
  worker_ = std::move(worker);
}

void HostSessionFiles::start_worker(transport::RelayHandle bridge, std::shared_ptr<transport::FileLaneTable> lanes,
                                    StopReceiver stop, HostWorkerLimits limits) {
  attach_worker(spawn_host_file_worker(services_, std::move(bridge), std::move(lanes), std::move(stop), limits));
}

boost::asio::awaitable<bool> HostSessionFiles::handle_file_transfer_control(std::string text) {
  std::optional<HostFileWorker> worker;
  {
    std::lock_guard lock(mutex_);
    worker = worker_;
  }
  if (!worker) co_return false;
  co_return co_await file_transfer::handle_file_transfer_control(text, *worker);
}

void HostSessionFiles::handle_file_chunk_frame(const std::optional<std::string>& session_id,
                                               std::vector<std::uint8_t> payload) {
  file_transfer::handle_file_chunk_frame(*services_.table, events_, session_id, payload);
}

void HostSessionFiles::record_file_ack(std::string_view text) { services_.table->acks().record(text); }

std::expected<nlohmann::json, std::string> HostSessionFiles::handle_fs_request(const host_session::FsRequestHead& head,
                                                                               std::string_view text) {
  // What the loop's quick look read stands in for the request in an answer
  // given before (or instead of) the strict reading.
  FsRequest stand_in = FsRootsRequest{head.id};
  if (head.kind == "fs-list") stand_in = FsListRequest{head.id, std::nullopt};
  if (head.kind == "fs-walk") stand_in = FsWalkRequest{head.id, {}};
  if (services_.access_allowed && !services_.access_allowed()) {
    return nlohmann::json(fs_error_answer(stand_in, std::string(kFileAccessRefused)));
  }
  std::optional<FsRequest> request = read_fs_request(text);
  if (!request) return nlohmann::json(fs_error_answer(stand_in, "The file request could not be read."));
  return nlohmann::json(file_transfer::handle_fs_request(*request, services_.folders, WalkLimits{}));
}

}  // namespace kavlud::file_transfer
