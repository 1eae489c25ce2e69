#include "parallel_transport/candidate_task.hpp"

#include "common/log.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <mutex>

namespace kavlud::parallel_transport {
namespace asio = boost::asio;

struct CandidateTaskHandle::State {
  State() {
    auto [tx, rx] = make_watch<bool>(false);
    done = std::move(tx);
    done_seen = std::move(rx);
  }
  std::mutex mutex;
  asio::io_context* loop = nullptr;  // guarded by mutex, while the task runs
  bool abort_requested = false;      // guarded by mutex
  std::optional<CandidateResult> result;  // guarded by mutex
  bool result_taken = false;              // guarded by mutex
  // Touched only on the task's own loop.
  asio::cancellation_signal cancel;
  WatchSender<bool> done;
  WatchReceiver<bool> done_seen;
};

CandidateTaskHandle CandidateTaskHandle::start(Runtime& runtime,
                                               std::function<asio::awaitable<CandidateResult>()> task) {
  CandidateTaskHandle handle;
  handle.state_ = std::make_shared<State>();
  auto job = [state = handle.state_, task = std::move(task)]() mutable {
    asio::io_context loop(1);
    {
      std::lock_guard lock(state->mutex);
      if (state->abort_requested) {
        state->result = std::unexpected(std::string("Setup cancelled"));
        state->done.set(true);
        return;
      }
      state->loop = &loop;
    }
    std::optional<CandidateResult> outcome;
    asio::co_spawn(loop, task(),
                   asio::bind_cancellation_slot(state->cancel.slot(),
                                                [&outcome](std::exception_ptr error, CandidateResult result) {
                                                  if (error)
                                                    outcome = std::unexpected(describe_exception(error));
                                                  else
                                                    outcome = std::move(result);
                                                }));
    try {
      loop.run();
    } catch (const std::exception& error) {
      log_line("parallel", std::string("candidate task failed: ") + error.what());
    }
    {
      std::lock_guard lock(state->mutex);
      state->loop = nullptr;
      state->result = outcome ? std::move(*outcome) : CandidateResult(std::unexpected(std::string("Candidate task ended")));
    }
    state->done.set(true);
    // `outcome`'s handover (if any) and everything the loop still held go
    // with the loop, on this thread.
  };
  spawn(runtime, "parallel", [](Runtime& rt, decltype(job) blocking) -> asio::awaitable<void> {
    co_await rt.run_blocking(std::move(blocking));
  }(runtime, std::move(job)));
  return handle;
}

void CandidateTaskHandle::abort() const {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->abort_requested = true;
  if (state_->loop) {
    asio::post(*state_->loop, [state = state_] { state->cancel.emit(asio::cancellation_type::terminal); });
  }
}

bool CandidateTaskHandle::is_finished() const {
  if (!state_) return true;
  return state_->done.get();
}

asio::awaitable<CandidateResult> CandidateTaskHandle::join() const {
  if (!state_) co_return std::unexpected(std::string("Candidate already consumed"));
  WatchReceiver<bool> done = state_->done_seen;
  (void)co_await done.wait_for([](bool finished) { return finished; });
  std::lock_guard lock(state_->mutex);
  if (state_->result_taken || !state_->result) co_return std::unexpected(std::string("Candidate already consumed"));
  state_->result_taken = true;
  CandidateResult result = std::move(*state_->result);
  state_->result.reset();
  co_return result;
}

}  // namespace kavlud::parallel_transport
