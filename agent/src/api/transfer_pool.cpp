#include "api/transfer_pool.hpp"

#include <pthread.h>

#include <string>

namespace kavlud::api {

TransferPool::TransferPool(boost::asio::execution_context& context)
    : boost::asio::execution_context::service(context) {}

TransferPool::~TransferPool() { shutdown(); }

void TransferPool::submit(std::move_only_function<void(bool run)> job) {
  std::unique_lock lock(mutex_);
  if (stopping_.load()) {
    lock.unlock();
    job(false);
    return;
  }
  jobs_.push_back(std::move(job));
  if (idle_ == 0 && threads_.size() < max_threads) {
    const std::size_t index = threads_.size();
    threads_.emplace_back([this, index] { thread_main(index); });
  } else {
    cv_.notify_one();
  }
}

void TransferPool::thread_main(std::size_t index) {
  const std::string name = "kavlud-http-" + std::to_string(index);
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [&] { return stopping_.load() || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) return;  // stopping
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job(true);
    lock.lock();
  }
}

void TransferPool::shutdown() {
  std::deque<std::move_only_function<void(bool)>> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_.store(true);
    dropped.swap(jobs_);
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& job : dropped) job(false);
  for (auto& t : threads) t.join();
}

}  // namespace kavlud::api
