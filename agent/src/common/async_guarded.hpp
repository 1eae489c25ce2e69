#pragma once
// A value that only the holder of its AsyncMutex may touch, so a coroutine
// can keep it locked across co_await and no caller can reach the value
// without the lock.

#include "common/async_mutex.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <utility>

namespace kavlud {

template <class T>
class AsyncGuarded {
 public:
  // Access to the value while the lock is held; unlocks when destroyed.
  // Movable, not copyable; must not outlive the AsyncGuarded.
  class Locked {
   public:
    Locked(Locked&&) noexcept = default;
    Locked& operator=(Locked&&) noexcept = default;

    [[nodiscard]] T& operator*() const noexcept { return *value_; }
    [[nodiscard]] T* operator->() const noexcept { return value_; }
    [[nodiscard]] T& get() const noexcept { return *value_; }
    // Releases the lock early; the value may not be used afterwards.
    void unlock() noexcept {
      guard_.unlock();
      value_ = nullptr;
    }

   private:
    friend class AsyncGuarded;
    Locked(AsyncMutex::Guard guard, T* value) noexcept : guard_(std::move(guard)), value_(value) {}
    AsyncMutex::Guard guard_;
    T* value_;
  };

  template <class... Args>
  explicit AsyncGuarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  AsyncGuarded(const AsyncGuarded&) = delete;
  AsyncGuarded& operator=(const AsyncGuarded&) = delete;

  // Waits for the lock (FIFO); throws as AsyncMutex::lock() does.
  [[nodiscard]] boost::asio::awaitable<Locked> lock() {
    AsyncMutex::Guard guard = co_await mutex_.lock();
    co_return Locked(std::move(guard), &value_);
  }

  // The lock when it is free and nobody waits; otherwise nothing at once.
  [[nodiscard]] std::optional<Locked> try_lock() {
    std::optional<AsyncMutex::Guard> guard = mutex_.try_lock();
    if (!guard) return std::nullopt;
    return Locked(std::move(*guard), &value_);
  }

  [[nodiscard]] bool is_locked() const { return mutex_.is_locked(); }

 private:
  AsyncMutex mutex_;
  T value_;
};

}  // namespace kavlud
