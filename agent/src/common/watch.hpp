#pragma once
// A watched value: senders replace it, receivers read it and wait for the
// next change or for a value they are looking for. It closes when the last
// sender is destroyed, and closing wakes every waiter.
//
//   auto [stop_tx, stop_rx] = kavlud::make_watch(false);
//   ... co_await kavlud::wait_for_stop(stop_rx);   // true set, or every sender gone
//
// Every set() is a change, also when the new value equals the old one. A
// receiver remembers the last version it saw: changed() completes for any
// version after it, so a change between two waits is never missed.

#include "common/counted_sender.hpp"
#include "common/wait_queue.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kavlud {

// Why a blocking wait on a watched value returned no value.
enum class WatchWaitError {
  timed_out,  // the time limit passed first
  closed,     // every sender is gone and the value never matched
};

namespace detail {
template <typename T>
struct WatchState : std::enable_shared_from_this<WatchState<T>> {
  explicit WatchState(T initial) : value(std::move(initial)) {}

  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  std::size_t senders = 0;
  // Each waiter carries the version its receiver saw; it completes with true
  // on a later version, with false on closing.
  WaitQueue<std::uint64_t, bool> waiters;

  static std::optional<bool> try_changed(WatchState& s, std::uint64_t& seen, Wakeups&) {
    if (s.version != seen) return true;
    if (s.closed) return false;
    return std::nullopt;
  }

  void wake_all(bool changed, Wakeups& wakeups) {
    for (auto& node : waiters.take_all()) wakeups.grant(std::move(node), changed);
  }

  // Every sender is gone: closes and wakes every waiter.
  void last_sender_gone(Wakeups& wakeups) {
    closed = true;
    wake_all(false, wakeups);
  }
};
}  // namespace detail

template <typename T>
class WatchReceiver;

// The writing end. Copyable: every copy counts as a sender, and the value
// closes when the last one is destroyed. Thread-safe.
template <typename T>
class WatchSender : private detail::CountedSender<detail::WatchState<T>> {
  using Counted = detail::CountedSender<detail::WatchState<T>>;
  using Counted::state_;

 public:
  WatchSender() = default;

  // Replaces the value and wakes every waiter.
  void set(T value) {
    [[maybe_unused]] T old = [&] {
      detail::Wakeups wakeups;
      std::lock_guard lock(state_->mutex);
      T previous = std::exchange(state_->value, std::move(value));
      ++state_->version;
      state_->wake_all(true, wakeups);
      return previous;
    }();
    // `old` is destroyed here, outside the lock.
  }

  // Changes the value in place through `fn(T&)` under the lock (keep it
  // short; it must not touch this watched value) and wakes every waiter.
  template <typename Fn>
  void modify(Fn&& fn) {
    detail::Wakeups wakeups;
    std::lock_guard lock(state_->mutex);
    std::forward<Fn>(fn)(state_->value);
    ++state_->version;
    state_->wake_all(true, wakeups);
  }

  // A copy of the current value.
  [[nodiscard]] T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // A new receiver that has seen the current value.
  [[nodiscard]] WatchReceiver<T> subscribe() const;

  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  using State = detail::WatchState<T>;
  template <typename U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);

  explicit WatchSender(std::shared_ptr<State> state) : Counted(std::move(state)) {}
};

// The reading end. Copyable: each copy remembers on its own which version it
// has seen. Not for concurrent use of one object; give each task its copy.
// A default-constructed receiver is empty; calling it is undefined.
template <typename T>
class WatchReceiver {
 public:
  WatchReceiver() = default;

  // A copy of the current value; does not mark it seen.
  [[nodiscard]] T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // A copy of the current value, marked seen.
  [[nodiscard]] T get_and_mark_seen() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  // Whether a value was set since this receiver last saw one.
  [[nodiscard]] bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }

  // Whether every sender is gone.
  [[nodiscard]] bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

  // Waits for a value this receiver has not seen and marks it seen; returns
  // true, or false once closed without an unseen change. Throws
  // boost::system::system_error(operation_aborted) when cancelled.
  [[nodiscard]] boost::asio::awaitable<bool> changed() {
    const bool got = co_await detail::wait_async<bool>(*state_, &State::waiters, seen_,
                                                       &State::try_changed);
    if (got) mark_seen();
    co_return got;
  }

  // Waits until `pred(value)` holds (checked at once, then after every
  // change) and returns that value, marked seen; empty once closed while the
  // predicate fails. `pred` runs under the lock: keep it short.
  template <typename Pred>
  [[nodiscard]] boost::asio::awaitable<std::optional<T>> wait_for(Pred pred) {
    for (;;) {
      if (auto match = check(pred)) co_return std::move(*match);
      if (!co_await changed()) {
        // Closed: the last value still counts.
        if (auto match = check(pred)) co_return std::move(*match);
        co_return std::nullopt;
      }
    }
  }

  // wait_for() for plain threads, giving up after `timeout` when one is set.
  // Never call it on a runtime thread.
  template <typename Pred>
  [[nodiscard]] std::expected<T, WatchWaitError> wait_for_blocking(
      Pred pred, std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt) {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (timeout) deadline = std::chrono::steady_clock::now() + *timeout;
    for (;;) {
      if (auto match = check(pred)) return std::move(*match);
      const std::optional<bool> got = detail::wait_blocking<bool>(
          *state_, &State::waiters, seen_, &State::try_changed, deadline);
      if (!got) return std::unexpected(WatchWaitError::timed_out);
      if (!*got) {
        if (auto match = check(pred)) return std::move(*match);
        return std::unexpected(WatchWaitError::closed);
      }
      mark_seen();
    }
  }

  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  using State = detail::WatchState<T>;
  template <typename U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
  friend class WatchSender<T>;

  WatchReceiver(std::shared_ptr<State> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}

  void mark_seen() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
  }

  // The value when it matches, marked seen; marks the current version seen
  // either way, so the next changed() waits for a later one.
  template <typename Pred>
  std::optional<T> check(Pred& pred) {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    if (pred(static_cast<const T&>(state_->value))) return state_->value;
    return std::nullopt;
  }

  std::shared_ptr<State> state_;
  std::uint64_t seen_ = 0;
};

template <typename T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::lock_guard lock(state_->mutex);
  return WatchReceiver<T>(state_, state_->version);
}

// A watched value holding `initial`, with its first sender and receiver.
template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  WatchReceiver<T> receiver(state, 0);
  return {WatchSender<T>(std::move(state)), std::move(receiver)};
}

// Stop signals are watched booleans: a task stops once the value is true or
// every sender is gone, so dropping the last sender stops it too.
using StopSender = WatchSender<bool>;
using StopReceiver = WatchReceiver<bool>;

// A stop signal, not yet stopped.
inline std::pair<StopSender, StopReceiver> make_stop_signal() { return make_watch(false); }

// Whether `stop` says stop right now (true set, or every sender gone).
[[nodiscard]] inline bool stop_requested(const StopReceiver& stop) {
  return stop.get() || stop.is_closed();
}

// Completes once `stop` says stop. Throws operation_aborted when cancelled.
inline boost::asio::awaitable<void> wait_for_stop(StopReceiver stop) {
  (void)co_await stop.wait_for([](bool v) { return v; });
}

// For plain threads: waits up to `timeout` for `stop`; returns whether it said
// stop. Handy as a sleep that a stop cuts short.
[[nodiscard]] inline bool wait_for_stop_blocking(StopReceiver& stop,
                                                 std::chrono::steady_clock::duration timeout) {
  auto r = stop.wait_for_blocking([](bool v) { return v; }, timeout);
  return r.has_value() || r.error() == WatchWaitError::closed;
}

}  // namespace kavlud
