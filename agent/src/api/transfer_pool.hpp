#pragma once
// The threads on which HTTP transfers block, one pool per io_context, owned
// by that io_context as an asio service: it is stopped and joined when the
// io_context is destroyed, after asking running transfers to give up.
// Private to the api area.

#include <boost/asio/execution_context.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kavlud::api {

class TransferPool : public boost::asio::execution_context::service {
 public:
  using key_type = TransferPool;
  static inline boost::asio::execution_context::id id;

  static constexpr std::size_t max_threads = 16;

  explicit TransferPool(boost::asio::execution_context& context);
  ~TransferPool() override;

  // Runs job(true) on a pool thread, or job(false) when the pool stops
  // first. Thread-safe.
  void submit(std::move_only_function<void(bool run)> job);

  // True once the pool is stopping; running transfers watch it and give up.
  [[nodiscard]] const std::atomic<bool>& stopping() const noexcept { return stopping_; }

 private:
  void shutdown() override;
  void thread_main(std::size_t index);

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void(bool)>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  std::atomic<bool> stopping_{false};
};

}  // namespace kavlud::api
