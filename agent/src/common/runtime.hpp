#pragma once
// The agent's asynchronous runtime: one io_context run by a small pool of
// worker threads, plus a separate pool for blocking calls (name look-ups, file
// I/O, synchronous D-Bus) whose results coroutines await.
//
// Ownership: the program creates one Runtime before anything that uses it and
// destroys it last. Destroying it destroys every task still suspended, also
// those waiting in an AsyncMutex, channel, watched value or notifier (the
// primitives are left without waiters). Asio objects bound to it (sockets,
// timers, strands) must not outlive it; TaskHandle may.
//
// Threads: tasks spawned with kavlud::spawn run on a strand of their own, so a
// task's steps never run concurrently with each other (that keeps asio's
// cancellation and awaitable operators sound) while different tasks run in
// parallel. Plain threads enter async code through Runtime::block_on; async
// code reaches plain threads through bounded channels (channel.hpp).
//
// Time limits: each area keeps its limits in one small struct of std::chrono
// constants whose defaults are the product's values; the component takes the
// struct, and tests pass shortened ones, so no test waits long:
//
//   struct SignalingLimits {
//     std::chrono::milliseconds keep_alive{15'000};
//     std::chrono::milliseconds silence{45'000};
//   };
//   // in a test: SignalingLimits limits{.keep_alive = 5ms, .silence = 30ms};
//
// A step with a time limit races the wait against a timer:
//   asio::steady_timer timer(co_await asio::this_coro::executor, limits.silence);
//   auto r = co_await (rx.receive() || timer.async_wait(asio::use_awaitable));
// Note that `||` (asio's awaitable operators) waits for the first branch that
// *succeeds*: a branch that throws does not end the other one. A receive that
// loses such a race at the very moment an item is handed to it drops that
// item, so use it where the loser's result does not matter (a timeout that
// ends the loop) or use the blocking variants with a time limit on threads.

#include "common/log.hpp"
#include "common/thread_slots.hpp"
#include "common/unique_function.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <chrono>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace kavlud {

struct RuntimeOptions {
  // Threads that run the io_context; 0 means the hardware concurrency. Never
  // fewer than 2, so one stuck handler cannot stall every task.
  std::size_t worker_threads = 0;
  // Most threads the blocking pool starts. It starts them as jobs arrive and no
  // thread is idle; jobs beyond the limit queue.
  std::size_t max_blocking_threads = 64;
  // A blocking thread other than the first that has waited this long for a
  // job ends, so the pool shrinks back after a burst of blocking calls.
  std::chrono::milliseconds blocking_idle_limit{5000};
};

// Thrown into code that waits on a runtime which stops first: a job refused
// by a stopping blocking pool, or a block_on call whose runtime stops.
class RuntimeStopped : public std::runtime_error {
 public:
  RuntimeStopped() : std::runtime_error("the runtime has stopped") {}
};

// "what()" of an exception, or "unknown exception" for one not derived from
// std::exception. Empty pointer: "no exception".
[[nodiscard]] std::string describe_exception(const std::exception_ptr& error);

class Runtime {
 public:
  using executor_type = boost::asio::io_context::executor_type;

  // Starts the worker threads ("kavlud-io-<n>"); blocking threads
  // ("kavlud-block-<n>") start on demand. Throws std::system_error when no
  // worker thread can be started.
  explicit Runtime(RuntimeOptions options = {});
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops (see stop()).
  ~Runtime();

  // The io_context's executor; valid for the runtime's lifetime.
  [[nodiscard]] executor_type executor() noexcept { return io_.get_executor(); }
  [[nodiscard]] boost::asio::io_context& io_context() noexcept { return io_; }
  [[nodiscard]] std::size_t worker_count() const noexcept { return workers_.size(); }

  // Whether the calling thread is one of this runtime's worker threads.
  [[nodiscard]] bool in_worker_thread() const noexcept;

  // Stops the runtime and joins every thread it started. Idempotent and
  // thread-safe. Pending handlers and suspended tasks do not run again; they
  // are destroyed with the runtime. Queued blocking jobs are dropped (their
  // awaiters would get RuntimeStopped); running ones are waited for, so a
  // blocking job must end on its own. block_on callers get RuntimeStopped.
  // Throws std::logic_error when called from one of the runtime's own threads
  // (it cannot join itself).
  void stop();

  // Runs `fn()` on the blocking pool and resumes the awaiting coroutine on its
  // own executor with fn's result; an exception fn throws is rethrown there.
  // Throws RuntimeStopped when the pool no longer takes jobs. Not cancellable:
  // the coroutine waits for fn. `fn` is moved to the blocking thread.
  template <typename F>
  [[nodiscard]] boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn);

  // Runs `task` on a new strand of this runtime and blocks the calling plain
  // thread until it finishes; returns its result or rethrows its exception.
  // Throws RuntimeStopped when the runtime stops first, std::logic_error when
  // called on a worker thread (it would block the runtime). Blocking-pool
  // threads may call it.
  template <typename T>
  T block_on(boost::asio::awaitable<T> task);

 private:
  // A blocking job; called once with true to run, or with false when the pool
  // drops it, so that its awaiter learns the runtime stopped.
  using BlockingJob = detail::UniqueFunction<void(bool run)>;

  void worker_main(std::size_t index);
  void blocking_main(std::size_t index);
  // Queues `job`; calls job(false) instead when the pool is stopping.
  void submit_blocking(BlockingJob job);
  void notify_block_on();

  template <typename T>
  struct BlockOnSlot {
    bool done = false;
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
  };
  template <typename T>
  static boost::asio::awaitable<void> fill_slot(boost::asio::awaitable<T> task,
                                                std::shared_ptr<BlockOnSlot<T>> slot);

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<executor_type>> work_;
  std::vector<std::thread> workers_;

  std::mutex stop_mutex_;  // serialises stop()
  bool stopped_ = false;   // guarded by stop_mutex_

  // Blocking pool, guarded by pool_mutex_.
  std::mutex pool_mutex_;
  std::condition_variable pool_cv_;
  std::deque<BlockingJob> jobs_;
  // Slot i runs "kavlud-block-<i>".
  ThreadSlots blocking_threads_;
  std::size_t idle_blocking_ = 0;
  std::size_t max_blocking_threads_;
  std::chrono::milliseconds blocking_idle_limit_;
  bool pool_stopping_ = false;

  // block_on waiters, guarded by block_mutex_.
  std::mutex block_mutex_;
  std::condition_variable block_cv_;
  bool block_stopping_ = false;
};

namespace detail {
template <typename T>
boost::asio::awaitable<void> discard_result(boost::asio::awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
  } else {
    (void)co_await std::move(task);
  }
}
}  // namespace detail

// A new strand of `executor`, as the executor type tasks use. Every task gets
// its own, so its steps never overlap.
[[nodiscard]] boost::asio::any_io_executor make_task_strand(const boost::asio::any_io_executor& executor);

// Starts `task` detached on a new strand of `executor`. Whatever escapes it is
// written as "kavlud-<area>: task failed: <what>" and goes no further, so
// an exception neither vanishes nor crosses into another area. A task that is
// destroyed unfinished (its runtime stopped) reports nothing.
template <typename T>
void spawn(const boost::asio::any_io_executor& executor, std::string_view area,
           boost::asio::awaitable<T> task) {
  boost::asio::co_spawn(make_task_strand(executor), detail::discard_result(std::move(task)),
                        [area = std::string(area)](const std::exception_ptr& error) {
                          if (error) log_line(area, "task failed: " + describe_exception(error));
                        });
}

// spawn() on the runtime's executor.
template <typename T>
void spawn(Runtime& runtime, std::string_view area, boost::asio::awaitable<T> task) {
  spawn(runtime.executor(), area, std::move(task));
}

// A spawned task that can be aborted and awaited. Copyable; all copies refer
// to the same task. Dropping every handle leaves the task running (detached).
class TaskHandle {
 public:
  // No task: abort() does nothing, is_finished() is true.
  TaskHandle() = default;

  // Asks the task to stop: a terminal cancellation delivered on its strand, so
  // its current (or next) cancellable wait throws operation_aborted, and
  // whatever it throws while unwinding is dropped. Does nothing once the task
  // has ended. Thread-safe; never blocks.
  void abort() const;

  // Whether the task has ended: returned, thrown, or destroyed unfinished.
  [[nodiscard]] bool is_finished() const;

  // Waits until the task has ended, in any way. What escapes the task is
  // logged by spawn_task, not rethrown here. Throws operation_aborted when
  // the waiting coroutine itself is cancelled.
  [[nodiscard]] boost::asio::awaitable<void> join() const;

 private:
  struct State;
  template <typename T>
  friend TaskHandle spawn_task(const boost::asio::any_io_executor& executor, std::string_view area,
                               boost::asio::awaitable<T> task);
  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

  static std::shared_ptr<State> make_state();
  static void start(const boost::asio::any_io_executor& strand, const std::shared_ptr<State>& state,
                    std::string area, boost::asio::awaitable<void> task);

  std::shared_ptr<State> state_;
};

// spawn() that returns a handle. An exception escaping the task is logged as
// by spawn(), unless abort() ended the task.
template <typename T>
TaskHandle spawn_task(const boost::asio::any_io_executor& executor, std::string_view area,
                      boost::asio::awaitable<T> task) {
  auto state = TaskHandle::make_state();
  TaskHandle::start(make_task_strand(executor), state, std::string(area),
                    detail::discard_result(std::move(task)));
  return TaskHandle(std::move(state));
}

// spawn_task() on the runtime's executor.
template <typename T>
TaskHandle spawn_task(Runtime& runtime, std::string_view area, boost::asio::awaitable<T> task) {
  return spawn_task(runtime.executor(), area, std::move(task));
}

template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> Runtime::run_blocking(F fn) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_reference_v<R>, "run_blocking returns values, not references");
  using Result = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  auto initiation = [this, &fn](auto handler) {
    auto executor = asio::get_associated_executor(handler);
    submit_blocking([fn = std::move(fn), h = std::move(handler), executor](bool run) mutable {
      std::exception_ptr error;
      Result result{};
      if (run) {
        try {
          if constexpr (std::is_void_v<R>) {
            fn();
          } else {
            result.emplace(fn());
          }
        } catch (...) {
          error = std::current_exception();
        }
      } else {
        error = std::make_exception_ptr(RuntimeStopped());
      }
      asio::post(executor, [h = std::move(h), error, r = std::move(result)]() mutable {
        std::move(h)(error, std::move(r));
      });
    });
  };
  auto result = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                              void(std::exception_ptr, Result)>(
      std::move(initiation), asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

template <typename T>
boost::asio::awaitable<void> Runtime::fill_slot(boost::asio::awaitable<T> task,
                                                std::shared_ptr<BlockOnSlot<T>> slot) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
  } else {
    slot->value.emplace(co_await std::move(task));
  }
}

template <typename T>
T Runtime::block_on(boost::asio::awaitable<T> task) {
  if (in_worker_thread()) throw std::logic_error("block_on called on a runtime worker thread");
  auto slot = std::make_shared<BlockOnSlot<T>>();
  {
    std::lock_guard lock(block_mutex_);
    if (block_stopping_) throw RuntimeStopped();
  }
  boost::asio::co_spawn(make_task_strand(io_.get_executor()), fill_slot(std::move(task), slot),
                        [this, slot](const std::exception_ptr& error) {
                          std::lock_guard lock(block_mutex_);
                          slot->error = error;
                          slot->done = true;
                          block_cv_.notify_all();
                        });
  std::unique_lock lock(block_mutex_);
  block_cv_.wait(lock, [&] { return slot->done || block_stopping_; });
  if (!slot->done) throw RuntimeStopped();
  if (slot->error) std::rethrow_exception(slot->error);
  if constexpr (!std::is_void_v<T>) return std::move(*slot->value);
}

}  // namespace kavlud
