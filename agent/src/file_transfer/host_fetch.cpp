#include "file_transfer/host_fetch.hpp"

#include "common/log.hpp"
#include "file_transfer/message_fields.hpp"
#include "transport/frame.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kavlud::file_transfer {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

using Clock = std::chrono::steady_clock;
using Outcome = std::expected<void, std::string>;

constexpr std::string_view kArea = "file-transfer";

asio::awaitable<void> sleep_for(Clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Completes when the stop value changes or its writer goes away.
asio::awaitable<void> stop_changed(StopReceiver stop) { (void)co_await stop.changed(); }

// Completes when the viewer cancelled the file or its state's writer is gone.
asio::awaitable<void> peer_cancelled(WatchReceiver<SendAckState> state) {
  (void)co_await state.wait_for([](const SendAckState& s) { return s.peer_cancelled; });
}

// Completes once the lane set's generation differs from `generation`; never
// without a lane set.
asio::awaitable<void> lanes_rebuilt(std::shared_ptr<transport::FileLaneTable> lanes, std::uint64_t generation,
                                    Clock::duration poll) {
  for (;;) {
    if (lanes && lanes->generation.load() != generation) co_return;
    co_await sleep_for(lanes ? poll : std::chrono::hours(24));
  }
}

asio::awaitable<void> send_quietly(transport::RelayHandle bridge, std::uint8_t type, nlohmann::ordered_json message) {
  (void)co_await send_file_control_message(std::move(bridge), type, message);
}

nlohmann::ordered_json fetch_error(const std::string& request_id, const std::string& message) {
  nlohmann::ordered_json out;
  out["type"] = "fs-fetch-error";
  out["requestId"] = request_id;
  out["message"] = message;
  return out;
}

struct WorkerTask {
  HostFileServices services;
  transport::RelayHandle bridge;
  std::shared_ptr<transport::FileLaneTable> lanes;
  std::shared_ptr<ActiveSendSlot> active;
  HostWorkerLimits limits;
};

// One file: announce, wait for ready, stream, wait for the last byte, done.
asio::awaitable<Outcome> host_stream(const WorkerTask& task, const FetchRequest& request,
                                     const PreparedTransfer& prepared, const std::string& relative_path,
                                     WatchReceiver<SendAckState> state) {
  nlohmann::ordered_json start;
  start["type"] = "fs-fetch-start";
  start["requestId"] = request.id;
  start["id"] = prepared.id;
  start["name"] = relative_path;
  start["size"] = prepared.size;
  if (auto sent = co_await send_file_control_message(task.bridge, transport::FRAME_FILE_META, start); !sent) {
    co_return std::unexpected(sent.error());
  }
  nlohmann::ordered_json meta;
  meta["type"] = "file-meta";
  meta["id"] = prepared.id;
  meta["name"] = prepared.name;
  meta["size"] = prepared.size;
  meta["destDir"] = request.dest_dir;
  meta["relativePath"] = relative_path;
  if (auto sent = co_await send_file_control_message(task.bridge, transport::FRAME_FILE_META, meta); !sent) {
    co_return std::unexpected(sent.error());
  }
  if (auto ready = co_await await_file_transfer_confirmation(state, 0, task.limits.confirmation_timeout); !ready) {
    co_return std::unexpected(ready.error());
  }
  // Frames still on lanes that are rebuilt while the last acknowledgement is
  // awaited are lost: the file is then streamed again from what the viewer
  // confirmed, instead of timing out.
  for (;;) {
    const std::uint64_t generation = task.lanes ? task.lanes->generation.load() : 0;
    auto streamed = co_await (stream_file_chunks(*task.services.runtime, *task.services.table, prepared.id,
                                                 task.lanes, task.bridge, task.limits.stream) ||
                              peer_cancelled(state));
    if (streamed.index() == 1) co_return std::unexpected(std::string(kTransferCanceled));
    auto& outcome = std::get<0>(streamed);
    if (!outcome) co_return std::unexpected(outcome.error());
    if (outcome->cancelled) co_return std::unexpected(std::string(kTransferCanceled));
    auto all = co_await (await_file_transfer_confirmation(state, prepared.size, task.limits.confirmation_timeout) ||
                         lanes_rebuilt(task.lanes, generation, task.limits.stream.window_poll));
    if (all.index() == 0) {
      if (!std::get<0>(all)) co_return std::unexpected(std::get<0>(all).error());
      break;
    }
    const std::uint64_t acked = task.services.table->acks().get(prepared.id);
    if (auto rewound = task.services.table->rewind(prepared.id, acked); !rewound) {
      co_return std::unexpected(rewound.error());
    }
  }
  nlohmann::ordered_json done;
  done["type"] = "file-done";
  done["id"] = prepared.id;
  co_return co_await send_file_control_message(task.bridge, transport::FRAME_FILE_DONE, done);
}

// The request; an error text fails it as a whole. Ends quietly (no value,
// no error) when the stop signal came.
asio::awaitable<Outcome> process_request(const WorkerTask& task, const FetchRequest& request, StopReceiver& stop) {
  Runtime& runtime = *task.services.runtime;
  FileTransferTable& table = *task.services.table;
  if (task.services.access_allowed && !task.services.access_allowed()) {
    co_return std::unexpected(std::string(kFileAccessRefused));
  }
  const WalkLimits walk_limits = task.limits.walk;
  std::expected<std::vector<WalkEntry>, std::string> walked = std::unexpected(std::string());
  try {
    auto job = [paths = request.paths, walk_limits] { return fs_walk_paths(paths, walk_limits); };
    walked = co_await runtime.run_blocking(std::move(job));
  } catch (const std::exception& error) {
    co_return std::unexpected(std::string(error.what()));
  }
  if (!walked) co_return std::unexpected(walked.error());
  if (walked->empty()) co_return std::unexpected(std::string("There are no remote files to copy."));

  for (const WalkEntry& entry : *walked) {
    if (stop_requested(stop)) co_return Outcome{};
    std::expected<PreparedTransfer, std::string> prepared = std::unexpected(std::string());
    try {
      auto job = [&table, path = entry.path] { return table.prepare_send(path, std::nullopt); };
      prepared = co_await runtime.run_blocking(std::move(job));
    } catch (const std::exception& error) {
      co_return std::unexpected(std::string(error.what()));
    }
    if (!prepared) co_return std::unexpected(prepared.error());
    const PreparedTransfer file = *prepared;
    if (stop_requested(stop)) {
      table.cancel(file.id);
      co_return Outcome{};
    }
    auto [state_tx, state_rx] = make_watch(SendAckState{});
    {
      std::lock_guard lock(task.active->mutex);
      task.active->id = file.id;
      task.active->state = state_tx;
    }
    StopReceiver watch = stop;
    auto ended = co_await (host_stream(task, request, file, entry.relative_path, state_rx) || stop_changed(watch));
    // The worker's entries go as soon as their file is over, so a folder of
    // thousands of files does not hold thousands of open files.
    table.cancel(file.id);
    if (ended.index() == 1) co_return Outcome{};
    const Outcome& streamed = std::get<0>(ended);
    if (streamed) continue;
    if (state_tx.get().peer_cancelled) continue;
    const std::string& text = streamed.error();
    nlohmann::ordered_json cancel;
    cancel["type"] = "file-cancel";
    cancel["id"] = file.id;
    cancel["reason"] = text;
    (void)co_await send_file_control_message(task.bridge, transport::FRAME_FILE_CANCEL, cancel);
    nlohmann::ordered_json failed;
    failed["type"] = "fs-fetch-error";
    failed["requestId"] = request.id;
    failed["id"] = file.id;
    failed["message"] = text;
    if (auto sent = co_await send_file_control_message(task.bridge, transport::FRAME_FILE_META, failed); !sent) {
      co_return std::unexpected(sent.error());
    }
  }
  co_return Outcome{};
}

asio::awaitable<void> run_host_fetch_worker(WorkerTask task, Receiver<FetchRequest> queue, StopReceiver stop) {
  for (;;) {
    if (stop_requested(stop)) co_return;
    StopReceiver watch = stop;
    auto next = co_await (queue.receive() || stop_changed(watch));
    if (next.index() == 1) co_return;
    std::optional<FetchRequest>& request = std::get<0>(next);
    if (!request) co_return;  // every sender gone
    auto processed = co_await process_request(task, *request, stop);
    if (!processed) {
      co_await send_quietly(task.bridge, transport::FRAME_FILE_META, fetch_error(request->id, processed.error()));
    }
  }
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> send_file_control_message(transport::RelayHandle bridge,
                                                                           std::uint8_t frame_type,
                                                                           const nlohmann::ordered_json& message) {
  const std::string text = message.dump();
  std::vector<std::uint8_t> payload(text.begin(), text.end());
  co_return co_await transport::send_relay_frame(std::move(bridge), frame_type, std::move(payload),
                                                 transport::kFileTransferPacketTooLarge);
}

asio::awaitable<std::expected<void, std::string>> await_file_transfer_confirmation(
    WatchReceiver<SendAckState> state, std::uint64_t target, Clock::duration timeout) {
  for (;;) {
    const SendAckState now = state.get_and_mark_seen();
    if (now.peer_cancelled) co_return std::unexpected(std::string(kTransferCanceled));
    if (now.ack_seen && now.acked >= target) co_return std::expected<void, std::string>{};
    if (state.is_closed()) co_return std::unexpected(std::string("Transfer closed."));
    auto waited = co_await (state.changed() || sleep_for(timeout));
    if (waited.index() == 1) co_return std::unexpected(std::string("File transfer confirmation timed out."));
    if (!std::get<0>(waited)) co_return std::unexpected(std::string("Transfer closed."));
  }
}

HostFileWorker spawn_host_file_worker(HostFileServices services, transport::RelayHandle bridge,
                                      std::shared_ptr<transport::FileLaneTable> lanes, StopReceiver stop,
                                      HostWorkerLimits limits) {
  auto [sender, receiver] = make_channel<FetchRequest>(kFetchQueueCapacity);
  auto active = std::make_shared<ActiveSendSlot>();
  WorkerTask task{services, bridge, std::move(lanes), active, limits};
  spawn(services.runtime->executor(), kArea, run_host_fetch_worker(std::move(task), std::move(receiver), std::move(stop)));
  return HostFileWorker{std::move(sender), std::move(active), std::move(bridge), std::move(services)};
}

asio::awaitable<bool> handle_file_transfer_control(std::string_view text, HostFileWorker& worker) {
  auto parsed = json::parse(text, kMaxControlMessageBytes);
  if (!parsed) co_return false;
  const std::optional<std::string> type = string_member(*parsed, "type");
  if (!type) co_return false;
  if (*type == "fs-fetch") {
    const std::string request_id = fetch_request_id(*parsed);
    nlohmann::ordered_json reply;
    // The right is checked before the request is read: without it the
    // peer's text costs nothing more.
    const bool allowed = !worker.services.access_allowed || worker.services.access_allowed();
    std::optional<FetchRequest> request;
    if (allowed) request = read_fetch_request(*parsed);
    // The queue's place is taken first and filled only after the acceptance
    // is sent, so the worker's first message for the request never overtakes it.
    std::optional<SendPermit<FetchRequest>> place;
    if (!allowed) {
      reply = fetch_error(request_id, std::string(kFileAccessRefused));
    } else if (!request) {
      reply = fetch_error(request_id, "Invalid copy request.");
    } else if (request->id.empty() || request->dest_dir.empty() || request->paths.empty()) {
      reply = fetch_error(request_id, "Nothing to copy.");
    } else if (auto permit = worker.queue.try_reserve(); !permit) {
      reply = fetch_error(request_id, "The copy queue is busy. Try again.");
    } else {
      place.emplace(std::move(*permit));
      reply["type"] = "fs-fetch-accepted";
      reply["requestId"] = request_id;
    }
    (void)co_await send_file_control_message(worker.bridge, transport::FRAME_FILE_META, reply);
    if (place) (void)place->send(std::move(*request));
    co_return true;
  }
  if (*type != "file-ack" && *type != "file-cancel") co_return false;
  const std::optional<std::string> id = string_member(*parsed, "id");
  if (!id) co_return false;
  std::uint64_t offset = 0;
  if (*type == "file-ack") {
    std::string ack_id;
    if (!read_ack_fields(*parsed, ack_id, offset)) co_return false;
  }
  std::lock_guard lock(worker.active->mutex);
  if (!worker.active->id || *worker.active->id != *id || !worker.active->state) co_return false;
  if (*type == "file-ack") {
    if (worker.services.table != nullptr) worker.services.table->acks().record(*id, offset);
    worker.active->state->modify([offset](SendAckState& s) {
      s.acked = std::max(s.acked, offset);
      s.ack_seen = true;
    });
  } else {
    worker.active->state->modify([](SendAckState& s) { s.peer_cancelled = true; });
  }
  co_return true;
}

}  // namespace kavlud::file_transfer
