#pragma once
// The bound on the events waiting for the GTK thread. Every emitted event is
// queued there until the thread delivers it to the windows; a peer that makes
// events faster than the pages take them must not grow that queue without
// end. The rule when it is full: the new event is refused (its emit fails
// with kWindowsBehind) and counted in the log, once for the first and then
// for every 1,000th; what is queued already is delivered in order.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

namespace kavlud::shell {

inline constexpr std::string_view kWindowsBehind = "The windows are behind; the event was dropped";

struct EventBacklogLimits {
  std::size_t events = 4'096;
  std::size_t bytes = 64 * 1024 * 1024;  // of the delivery scripts
};

class EventBacklog {
 public:
  explicit EventBacklog(EventBacklogLimits limits = {}) : limits_(limits) {}

  // Takes a place for one event of `bytes`; false when it would pass a
  // limit. One event alone may always be queued, however large.
  [[nodiscard]] bool take(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    if (events_ > 0 && (events_ + 1 > limits_.events || bytes_ + bytes > limits_.bytes)) {
      ++refused_;
      return false;
    }
    ++events_;
    bytes_ += bytes;
    return true;
  }
  // The event of `bytes` was delivered (or dropped with the windows).
  void give_back(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    if (events_ > 0) --events_;
    bytes_ = bytes_ >= bytes ? bytes_ - bytes : 0;
  }
  // Events refused so far.
  [[nodiscard]] std::uint64_t refused() const {
    std::lock_guard lock(mutex_);
    return refused_;
  }
  [[nodiscard]] std::size_t queued_events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  [[nodiscard]] std::size_t queued_bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

 private:
  const EventBacklogLimits limits_;
  mutable std::mutex mutex_;
  std::size_t events_ = 0;   // guarded by mutex_
  std::size_t bytes_ = 0;    // guarded by mutex_
  std::uint64_t refused_ = 0;  // guarded by mutex_
};

}  // namespace kavlud::shell
