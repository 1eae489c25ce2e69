#include "parallel_transport/candidate_task.hpp"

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
  std::optional<CandidateResult> result;  // guarded by mutex
  bool result_taken = false;              // guarded by mutex
  TaskHandle task;
  WatchSender<bool> done;
  WatchReceiver<bool> done_seen;
};

namespace {

// Records the result however the task ends: an aborted or failed task
// leaves the text of its failure.
struct Finish {
  std::shared_ptr<CandidateTaskHandle::State> state;
  std::optional<CandidateResult> result;
  ~Finish();
};

}  // namespace

Finish::~Finish() {
  {
    std::lock_guard lock(state->mutex);
    state->result = result ? std::move(*result)
                           : CandidateResult(std::unexpected(std::string("The candidate task was aborted")));
  }
  state->done.set(true);
}

namespace {

asio::awaitable<void> run_task(std::shared_ptr<CandidateTaskHandle::State> state,
                               std::function<asio::awaitable<CandidateResult>()> task) {
  Finish finish{std::move(state), std::nullopt};
  CandidateResult result = co_await task();
  finish.result = std::move(result);
}

}  // namespace

CandidateTaskHandle CandidateTaskHandle::start(Runtime& runtime, std::function<asio::awaitable<CandidateResult>()> task) {
  CandidateTaskHandle handle;
  handle.state_ = std::make_shared<State>();
  TaskHandle started = spawn_task(runtime.executor(), "parallel", run_task(handle.state_, std::move(task)));
  std::lock_guard lock(handle.state_->mutex);
  handle.state_->task = std::move(started);
  return handle;
}

void CandidateTaskHandle::abort() const {
  if (!state_) return;
  TaskHandle task;
  {
    std::lock_guard lock(state_->mutex);
    task = state_->task;
  }
  task.abort();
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
