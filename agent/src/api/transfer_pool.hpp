#pragma once
// The threads on which HTTP transfers block, one pool per io_context, owned
// by that io_context as an asio service: it is stopped and joined when the
// io_context is destroyed, after asking running transfers to give up.
// The pool grows while transfers overlap and shrinks back once they are
// over: a thread other than the first that waits `idle_limit` for a job
// ends. Private to the api area.

#include "common/thread_slots.hpp"

#include <boost/asio/execution_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace kavlud::api {

class TransferPool : public boost::asio::execution_context::service {
 public:
  using key_type = TransferPool;
  static inline boost::asio::execution_context::id id;

  static constexpr std::size_t max_threads = 16;
  static constexpr std::chrono::milliseconds default_idle_limit{5000};

  explicit TransferPool(boost::asio::execution_context& context,
                        std::chrono::milliseconds idle_limit = default_idle_limit);
  ~TransferPool() override;

  // Runs job(true) on a pool thread, or job(false) when the pool stops
  // first. Thread-safe.
  void submit(std::move_only_function<void(bool run)> job);

  // True once the pool is stopping; running transfers watch it and give up.
  [[nodiscard]] const std::atomic<bool>& stopping() const noexcept { return stopping_; }

  // The threads the pool runs now. Thread-safe.
  [[nodiscard]] std::size_t thread_count();

 private:
  void shutdown() override;
  void thread_main(std::size_t index);
  // Joins the threads that ended for want of work. Not under `mutex_`.
  void join_retired();

  const std::chrono::milliseconds idle_limit_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void(bool)>> jobs_;
  // Slot i runs the thread named kavlud-http-<i>.
  ThreadSlots threads_{max_threads};
  std::size_t idle_ = 0;
  std::atomic<bool> stopping_{false};
};

}  // namespace kavlud::api
