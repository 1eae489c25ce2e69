#pragma once
// A mutex for coroutines: waiting for it suspends the coroutine, never the
// thread, so it may be held across co_await.

#include "common/wait_queue.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace kavlud {

// Fair (FIFO) asynchronous mutex. Waiters get the lock in the order they asked
// for it; unlocking hands it straight to the oldest waiter, and try_lock never
// overtakes a waiter. Thread-safe: coroutines on any runtime thread may use it.
// A waiter whose coroutine is cancelled leaves the queue; a grant whose
// coroutine is destroyed before it resumes releases the lock again. Must
// outlive its waiters; destroying it aborts them (operation_aborted).
class AsyncMutex {
  struct State;

 public:
  // Proof of ownership. Unlocks when destroyed; movable, not copyable. Keeps
  // the mutex's state alive, so it may outlive the AsyncMutex itself.
  class Guard {
   public:
    Guard() noexcept = default;
    Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    // Whether this guard holds the lock (false once moved from or unlocked).
    [[nodiscard]] bool owns_lock() const noexcept { return state_ != nullptr; }
    explicit operator bool() const noexcept { return owns_lock(); }

    // Releases the lock early; does nothing when not holding it.
    void unlock() noexcept;

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex() : state_(std::make_shared<State>()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  ~AsyncMutex();

  // Waits for the lock; returns its guard. Throws
  // boost::system::system_error(operation_aborted) when the waiting coroutine
  // is cancelled (it then holds nothing) or the mutex is destroyed.
  [[nodiscard]] boost::asio::awaitable<Guard> lock();

  // Takes the lock when it is free and nobody waits; otherwise empty at once.
  [[nodiscard]] std::optional<Guard> try_lock();

  // Whether someone holds the lock right now (a snapshot, for tests and checks).
  [[nodiscard]] bool is_locked() const;

  // How many coroutines wait for the lock right now (a snapshot).
  [[nodiscard]] std::size_t waiting() const;

 private:
  struct State : std::enable_shared_from_this<State> {
    std::mutex mutex;
    bool locked = false;
    detail::WaitQueue<std::monostate, Guard> waiters;
  };

  static std::optional<Guard> try_acquire(State& state, std::monostate&, detail::Wakeups&);

  std::shared_ptr<State> state_;
};

}  // namespace kavlud
