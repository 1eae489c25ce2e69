#pragma once
// A plain thread owned by the component that starts it: named, told to stop
// through a stop signal, and joined when stopped or destroyed.

#include "common/unique_function.hpp"
#include "common/watch.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace kavlud {

class NamedThread {
 public:
  // The thread's work. It should return soon after `stop` says stop
  // (stop_requested(), wait_for_stop_blocking()).
  using Body = detail::UniqueFunction<void(StopReceiver stop)>;

  // No thread.
  NamedThread() = default;
  // Starts `body` on a new thread named thread_name_for(name). An exception
  // escaping `body` is written as "kavlud-<name>: thread failed: <what>" and
  // ends the thread only. Throws std::system_error when the thread cannot start.
  NamedThread(std::string_view name, Body body);
  NamedThread(NamedThread&&) noexcept = default;
  // Stops and joins the thread held before.
  NamedThread& operator=(NamedThread&& other) noexcept;
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;
  // stop().
  ~NamedThread();

  // Tells the thread to stop without waiting. Any thread may call it, but not
  // while this object is being moved or destroyed.
  void request_stop();
  // request_stop(), then waits for the thread to end. Does nothing without a
  // thread, or when called on the thread itself (it cannot join itself; the
  // thread is detached instead).
  void stop();

  [[nodiscard]] bool joinable() const noexcept { return thread_.joinable(); }
  // The name the thread got ("kavlud-…", at most 15 bytes).
  [[nodiscard]] const std::string& name() const noexcept { return name_; }

 private:
  std::string name_;
  StopSender stop_;
  std::thread thread_;
};

}  // namespace kavlud
