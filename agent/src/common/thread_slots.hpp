#pragma once
// The threads of a pool that grows while work overlaps and shrinks once it
// is over, kept in numbered slots: slot i runs the pool's thread i, and a
// new thread takes the lowest free slot, so thread names repeat rather than
// grow. A thread that ends for want of work retires itself; the pool joins
// it on its next start or at its stop. Not thread-safe: the pool's own
// mutex guards every call.

#include <cstddef>
#include <thread>
#include <utility>
#include <vector>

namespace kavlud {

class ThreadSlots {
 public:
  explicit ThreadSlots(std::size_t max_threads) { slots_.reserve(max_threads); }

  // The threads running now (started and not retired).
  [[nodiscard]] std::size_t live() const noexcept { return live_; }

  // Runs body(index) on a new thread in the lowest free slot. The caller
  // holds the pool's lock, and the new thread takes it before it looks at
  // its slot, so the slot is filled by then. A thread that cannot start
  // throws std::system_error and changes nothing.
  template <class Body>
  void start(Body body) {
    std::size_t index = 0;
    while (index < slots_.size() && slots_[index].joinable()) ++index;
    std::thread thread([body = std::move(body), index]() mutable { body(index); });
    if (index == slots_.size()) {
      slots_.push_back(std::move(thread));
    } else {
      slots_[index] = std::move(thread);
    }
    ++live_;
  }

  // Called by the thread of slot `index` as it leaves its loop for good.
  void retire(std::size_t index) {
    retired_.push_back(std::move(slots_[index]));
    --live_;
  }

  // The retired threads; they have left their loop, so joining them (with
  // the pool's lock released) only waits for their exit.
  [[nodiscard]] std::vector<std::thread> take_retired() { return std::exchange(retired_, {}); }

  // Every thread, running or retired, for the stop to join once it has
  // released the lock and woken them.
  [[nodiscard]] std::vector<std::thread> take_all() {
    std::vector<std::thread> all = take_retired();
    for (std::thread& t : slots_)
      if (t.joinable()) all.push_back(std::move(t));
    live_ = 0;
    return all;
  }

 private:
  std::vector<std::thread> slots_;  // a free slot holds no joinable thread
  std::vector<std::thread> retired_;
  std::size_t live_ = 0;
};

}  // namespace kavlud
