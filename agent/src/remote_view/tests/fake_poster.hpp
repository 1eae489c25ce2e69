#pragma once
// A main thread for tests: jobs queue up until the test runs them.

#include "remote_view/main_thread.hpp"

#include <deque>
#include <mutex>
#include <thread>

namespace kavlud::remote_view::testing {

class FakePoster : public MainThreadPoster {
 public:
  bool post(Job job) override {
    std::lock_guard lock(mutex_);
    if (refuse) return false;
    jobs_.push_back(std::move(job));
    return true;
  }
  [[nodiscard]] bool on_main_thread() const override { return std::this_thread::get_id() == main_; }

  // Runs the jobs queued so far and those they queue; returns how many ran.
  std::size_t run_all() {
    std::size_t ran = 0;
    for (;;) {
      Job job;
      {
        std::lock_guard lock(mutex_);
        if (jobs_.empty()) return ran;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
      ++ran;
    }
  }
  [[nodiscard]] std::size_t queued() const {
    std::lock_guard lock(mutex_);
    return jobs_.size();
  }

  bool refuse = false;

 private:
  mutable std::mutex mutex_;
  std::deque<Job> jobs_;
  std::thread::id main_ = std::this_thread::get_id();
};

}  // namespace kavlud::remote_view::testing
