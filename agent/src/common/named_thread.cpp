#include "common/named_thread.hpp"

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "common/thread_name.hpp"

#include <exception>
#include <utility>

namespace kavlud {

NamedThread::NamedThread(std::string_view name, Body body) : name_(thread_name_for(name)) {
  auto [sender, receiver] = make_stop_signal();
  stop_ = std::move(sender);
  thread_ = std::thread([name = name_, body = std::move(body), stop = std::move(receiver)]() mutable {
    name_this_thread(name);
    try {
      body(std::move(stop));
    } catch (...) {
      // The area is the name without its "kavlud-" prefix, which log_line adds.
      log_line(std::string_view(name).substr(7),
               "thread failed: " + describe_exception(std::current_exception()));
    }
  });
}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    stop();
    name_ = std::move(other.name_);
    stop_ = std::move(other.stop_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

NamedThread::~NamedThread() { stop(); }

void NamedThread::request_stop() {
  if (stop_) stop_.set(true);
}

void NamedThread::stop() {
  request_stop();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
    return;
  }
  thread_.join();
}

}  // namespace kavlud
