#include "api/transfer_pool.hpp"

#include <pthread.h>

#include <string>

namespace kavlud::api {

TransferPool::TransferPool(boost::asio::execution_context& context, std::chrono::milliseconds idle_limit)
    : boost::asio::execution_context::service(context), idle_limit_(idle_limit) {}

TransferPool::~TransferPool() { shutdown(); }

void TransferPool::submit(std::move_only_function<void(bool run)> job) {
  join_retired();
  std::unique_lock lock(mutex_);
  if (stopping_.load()) {
    lock.unlock();
    job(false);
    return;
  }
  jobs_.push_back(std::move(job));
  // An idle thread that was woken but has not yet taken its job still
  // counts as idle: a new thread starts whenever more jobs wait than idle
  // threads can take, or a job would sit behind a running transfer.
  if (jobs_.size() > idle_ && threads_.live() < max_threads) {
    threads_.start([this](std::size_t index) { thread_main(index); });
  }
  cv_.notify_one();
}

std::size_t TransferPool::thread_count() {
  std::lock_guard lock(mutex_);
  return threads_.live();
}

void TransferPool::thread_main(std::size_t index) {
  const std::string name = "kavlud-http-" + std::to_string(index);
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    const bool woken = cv_.wait_for(lock, idle_limit_, [&] { return stopping_.load() || !jobs_.empty(); });
    --idle_;
    if (!woken && index != 0) {
      // Out of work: this thread ends and is joined by the next submit or
      // by the shutdown. The first thread stays for the next transfer.
      threads_.retire(index);
      return;
    }
    if (jobs_.empty()) {
      if (stopping_.load()) return;
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job(true);
    lock.lock();
  }
}

void TransferPool::join_retired() {
  std::vector<std::thread> retired;
  {
    std::lock_guard lock(mutex_);
    retired = threads_.take_retired();
  }
  for (auto& t : retired) t.join();
}

void TransferPool::shutdown() {
  std::deque<std::move_only_function<void(bool)>> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_.store(true);
    dropped.swap(jobs_);
    threads = threads_.take_all();
  }
  cv_.notify_all();
  for (auto& job : dropped) job(false);
  for (auto& t : threads) t.join();
}

}  // namespace kavlud::api
