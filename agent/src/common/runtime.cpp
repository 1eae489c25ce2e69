#include "common/runtime.hpp"

#include "common/thread_name.hpp"

#include "common/watch.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <string>
#include <system_error>

namespace kavlud {

namespace {

// The runtime whose worker or blocking thread the calling thread is, if any.
thread_local const Runtime* tls_worker_of = nullptr;
thread_local const Runtime* tls_blocking_of = nullptr;

std::size_t pick_worker_count(std::size_t requested) {
  std::size_t n = requested;
  if (n == 0) n = std::thread::hardware_concurrency();
  return std::max<std::size_t>(n, 2);
}

}  // namespace

std::string describe_exception(const std::exception_ptr& error) {
  if (!error) return "no exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

boost::asio::any_io_executor make_task_strand(const boost::asio::any_io_executor& executor) {
  return boost::asio::make_strand(executor);
}

struct TaskHandle::State {
  State() {
    auto [abort_sender, abort_receiver] = make_watch(false);
    abort_tx = std::move(abort_sender);
    abort_rx = std::move(abort_receiver);
    auto [done_sender, done_receiver] = make_watch(false);
    done_tx = std::move(done_sender);
    done_rx = std::move(done_receiver);
  }

  // No executor is kept here, so a handle may outlive its runtime.
  WatchSender<bool> abort_tx;
  WatchReceiver<bool> abort_rx;
  WatchSender<bool> done_tx;
  WatchReceiver<bool> done_rx;
};

namespace {

// Runs `task` until it ends or an abort is asked for, whichever comes first;
// the other branch is cancelled and waited for, so when this returns the task
// is over either way. Both branches run on the task's strand. What a task
// throws is passed on unless the abort came first. (The `||` operator would
// not do: it waits for the first success, and a failing task would leave it
// waiting for the abort.)
boost::asio::awaitable<void> run_abortable(boost::asio::awaitable<void> task,
                                           WatchReceiver<bool> abort) {
  namespace asio = boost::asio;
  auto wait_abort = [](WatchReceiver<bool> a) -> asio::awaitable<void> {
    (void)co_await a.wait_for([](bool v) { return v; });
  };
  const auto executor = co_await asio::this_coro::executor;
  auto [order, task_error, abort_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(task), asio::deferred),
          asio::co_spawn(executor, wait_abort(std::move(abort)), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  (void)abort_error;
  if (order[0] == 0 && task_error) std::rethrow_exception(task_error);
}

}  // namespace

std::shared_ptr<TaskHandle::State> TaskHandle::make_state() { return std::make_shared<State>(); }

void TaskHandle::start(const boost::asio::any_io_executor& strand,
                       const std::shared_ptr<State>& state, std::string area,
                       boost::asio::awaitable<void> task) {
  // Travels with the completion handler and marks the task ended when the
  // handler runs or is destroyed unrun (the runtime stopped first).
  class EndMarker {
   public:
    explicit EndMarker(std::shared_ptr<State> s) : state_(std::move(s)) {}
    EndMarker(EndMarker&&) noexcept = default;
    EndMarker& operator=(EndMarker&&) = delete;
    EndMarker(const EndMarker&) = delete;
    EndMarker& operator=(const EndMarker&) = delete;
    ~EndMarker() {
      if (state_) state_->done_tx.set(true);
    }

   private:
    std::shared_ptr<State> state_;
  };

  boost::asio::co_spawn(strand, run_abortable(std::move(task), state->abort_rx),
                        [marker = EndMarker(state), area = std::move(area)](const std::exception_ptr& error) {
                          if (error) log_line(area, "task failed: " + describe_exception(error));
                        });
}

void TaskHandle::abort() const {
  if (state_) state_->abort_tx.set(true);
}

bool TaskHandle::is_finished() const { return !state_ || state_->done_rx.get(); }

boost::asio::awaitable<void> TaskHandle::join() const {
  if (!state_) co_return;
  WatchReceiver<bool> done = state_->done_rx;
  (void)co_await done.wait_for([](bool v) { return v; });
}

Runtime::Runtime(RuntimeOptions options)
    : io_(static_cast<int>(pick_worker_count(options.worker_threads))),
      blocking_threads_(std::max<std::size_t>(options.max_blocking_threads, 1)),
      max_blocking_threads_(std::max<std::size_t>(options.max_blocking_threads, 1)),
      blocking_idle_limit_(options.blocking_idle_limit) {
  work_.emplace(io_.get_executor());
  const std::size_t count = pick_worker_count(options.worker_threads);
  workers_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    try {
      workers_.emplace_back([this, i] { worker_main(i); });
    } catch (const std::system_error& e) {
      // Fewer workers still run every task; none at all is a failure.
      if (workers_.empty()) {
        work_.reset();
        throw;
      }
      log_line("runtime", std::string("could not start a worker thread: ") + e.what());
      break;
    }
  }
}

Runtime::~Runtime() {
  try {
    stop();
  } catch (const std::logic_error& e) {
    // Destroyed on its own thread: joining is impossible, and returning would
    // leave threads running on a dead object.
    log_line("runtime", std::string("destroyed from its own thread: ") + e.what());
    std::terminate();
  }
}

bool Runtime::in_worker_thread() const noexcept { return tls_worker_of == this; }

void Runtime::worker_main(std::size_t index) {
  name_this_thread("io-" + std::to_string(index));
  tls_worker_of = this;
  for (;;) {
    try {
      io_.run();
      return;
    } catch (...) {
      // A handler threw past its task (spawn catches what tasks throw, so this
      // is a plain handler). The worker keeps serving the others.
      log_line("runtime", "handler failed: " + describe_exception(std::current_exception()));
    }
  }
}

void Runtime::blocking_main(std::size_t index) {
  name_this_thread("block-" + std::to_string(index));
  tls_blocking_of = this;
  std::unique_lock lock(pool_mutex_);
  for (;;) {
    const bool woken =
        pool_cv_.wait_for(lock, blocking_idle_limit_, [this] { return pool_stopping_ || !jobs_.empty(); });
    if (!woken) {
      if (index == 0) continue;
      // Out of work: the first thread stays for the next job, this one ends.
      --idle_blocking_;
      blocking_threads_.retire(index);
      return;
    }
    if (pool_stopping_) return;
    BlockingJob job = std::move(jobs_.front());
    jobs_.pop_front();
    --idle_blocking_;
    lock.unlock();
    try {
      job(true);
    } catch (...) {
      log_line("runtime", "blocking job failed: " + describe_exception(std::current_exception()));
    }
    job = nullptr;  // Destroyed outside the lock: it may own a coroutine.
    lock.lock();
    ++idle_blocking_;
  }
}

void Runtime::submit_blocking(BlockingJob job) {
  std::unique_lock lock(pool_mutex_);
  if (std::vector<std::thread> retired = blocking_threads_.take_retired(); !retired.empty()) {
    // They have left their loop; joining them only waits for their exit.
    lock.unlock();
    for (auto& t : retired) t.join();
    lock.lock();
  }
  if (pool_stopping_) {
    lock.unlock();
    job(false);
    return;
  }
  jobs_.push_back(std::move(job));
  if (jobs_.size() > idle_blocking_ && blocking_threads_.live() < max_blocking_threads_) {
    try {
      blocking_threads_.start([this](std::size_t index) { blocking_main(index); });
      ++idle_blocking_;
    } catch (const std::system_error& e) {
      if (blocking_threads_.live() == 0) {
        // Nobody could ever run the job: hand it back as refused.
        BlockingJob refused = std::move(jobs_.back());
        jobs_.pop_back();
        lock.unlock();
        log_line("runtime", std::string("could not start a blocking thread: ") + e.what());
        refused(false);
        return;
      }
      log_line("runtime", std::string("could not start a blocking thread: ") + e.what());
    }
  }
  pool_cv_.notify_one();
}

void Runtime::notify_block_on() {
  std::lock_guard lock(block_mutex_);
  block_stopping_ = true;
  block_cv_.notify_all();
}

void Runtime::stop() {
  if (tls_worker_of == this || tls_blocking_of == this) {
    throw std::logic_error("Runtime::stop called from one of its own threads");
  }
  std::lock_guard stop_lock(stop_mutex_);
  if (stopped_) return;
  stopped_ = true;

  // Threads blocked in block_on first: a blocking job may be one of them, and
  // the pool below waits for its jobs.
  notify_block_on();

  work_.reset();
  io_.stop();
  for (auto& t : workers_) t.join();
  workers_.clear();

  std::deque<BlockingJob> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(pool_mutex_);
    pool_stopping_ = true;
    dropped.swap(jobs_);
    threads = blocking_threads_.take_all();
  }
  pool_cv_.notify_all();
  for (auto& job : dropped) job(false);
  dropped.clear();
  for (auto& t : threads) t.join();
}

}  // namespace kavlud
