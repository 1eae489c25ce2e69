#pragma once
// For tests of code that used to hang: runs the work on a thread of its own
// and says whether it finished in time, so a hang fails the test instead of
// stalling the whole run.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace kavlud::pipewire_capture::testing {

// False when `work` has not finished within `limit`; its thread is then left
// behind (the test has failed by then).
inline bool finishes_within(std::function<void()> work, std::chrono::milliseconds limit) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([work = std::move(work), done] {
    work();
    done->set_value();
  }).detach();
  return finished.wait_for(limit) == std::future_status::ready;
}

}  // namespace kavlud::pipewire_capture::testing
