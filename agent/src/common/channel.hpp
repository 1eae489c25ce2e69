#pragma once
// Bounded channels: many senders, one receiver, a fixed number of buffered
// items. Both ends work from coroutines and from plain threads, which is how
// async code and blocking threads hand work to each other.
//
//   auto [tx, rx] = kavlud::make_channel<Frame>(64);
//   if (tx.try_send(std::move(frame)) != kavlud::SendStatus::sent) { ... refused ... }
//   while (auto frame = co_await rx.receive()) { ... }   // ends once closed and drained
//
// The channel closes when the receiver closes or is destroyed, or when the
// last sender is destroyed. Items buffered before closing are still received;
// a receive on a closed, drained channel ends at once. Senders that wait for
// room are served in arrival order. Racing receive() against a timer with
// `||` can drop an item handed over just as the timer fires (runtime.hpp);
// race ready() instead and take the item with try_receive(), which never
// loses one:
//
//   auto r = co_await (rx.ready() || timer.async_wait(asio::use_awaitable));
//   if (auto item = rx.try_receive()) { ... }   // whoever won the race

#include "common/counted_sender.hpp"
#include "common/wait_queue.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace kavlud {

// What try_send did with the item.
enum class SendStatus {
  sent,    // buffered or handed to a waiting receiver
  full,    // refused: no room; the item is left with the caller
  closed,  // refused: the channel is closed; the item is left with the caller
};

// Why a non-waiting or time-limited receive returned no item.
enum class ReceiveError {
  empty,   // nothing buffered (or nothing arrived in time)
  closed,  // closed and drained: nothing will ever arrive
};

namespace detail {
template <typename T>
struct ChannelState : std::enable_shared_from_this<ChannelState<T>> {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  const std::size_t capacity;
  std::deque<T> items;
  bool closed = false;
  std::size_t senders = 0;
  WaitQueue<std::monostate, std::optional<T>> receivers;  // waiting for an item
  WaitQueue<T, bool> blocked_senders;                    // waiting for room, with their item
  WaitQueue<std::monostate, bool> watchers;              // waiting for an item to be buffered
  std::size_t reserved = 0;                              // places held by unsent permits

  // Delivers `item` unless it must wait; true when delivered, false when closed.
  std::optional<bool> try_put(T& item, Wakeups& wakeups) {
    if (closed) return false;
    if (auto receiver = receivers.pop_front()) {
      wakeups.grant(std::move(*receiver), std::optional<T>(std::move(item)));
      return true;
    }
    if (items.size() + reserved < capacity && blocked_senders.empty()) {
      buffer(std::move(item), wakeups);
      return true;
    }
    return std::nullopt;
  }

  // Buffers `item` and wakes whoever waits in ready().
  void buffer(T&& item, Wakeups& wakeups) {
    items.push_back(std::move(item));
    wake_watchers(wakeups);
  }
  void wake_watchers(Wakeups& wakeups) {
    for (auto& node : watchers.take_all()) wakeups.grant(std::move(node), true);
  }

  // For ready(): over once an item can be taken or the channel is closed.
  std::optional<bool> try_ready() const {
    if (!items.empty() || closed) return true;
    return std::nullopt;
  }

  // A permit gives its place back: the oldest waiting sender may take it.
  void release_reserved(Wakeups& wakeups) {
    --reserved;
    if (closed || items.size() + reserved >= capacity) return;
    if (auto sender = blocked_senders.pop_front()) {
      buffer(std::move(sender->payload), wakeups);
      wakeups.grant(std::move(*sender), true);
    }
  }

  // Takes the oldest item, refilling from the oldest waiting sender. Empty
  // inner optional: closed and drained; empty outer one: nothing yet.
  std::optional<std::optional<T>> try_take(Wakeups& wakeups) {
    // Built in place: GCC 12 warns about copying an empty inner optional.
    if (items.empty()) {
      if (closed) return std::optional<std::optional<T>>(std::in_place);
      return std::nullopt;
    }
    std::optional<std::optional<T>> item(std::in_place, std::move(items.front()));
    items.pop_front();
    if (items.size() + reserved >= capacity) return item;
    if (auto sender = blocked_senders.pop_front()) {
      buffer(std::move(sender->payload), wakeups);
      wakeups.grant(std::move(*sender), true);
    }
    return item;
  }

  // Every sender is gone: closes, keeping what is buffered for the receiver.
  void last_sender_gone(Wakeups& wakeups) {
    if (!closed) close(false, wakeups);
  }

  // Closes; wakes every waiter. `drop_items` when the receiver is gone.
  void close(bool drop_items, Wakeups& wakeups) {
    closed = true;
    if (drop_items) items.clear();
    for (auto& node : receivers.take_all()) wakeups.grant(std::move(node), std::optional<T>());
    for (auto& node : blocked_senders.take_all()) wakeups.grant(std::move(node), false);
    wake_watchers(wakeups);
  }
};
}  // namespace detail

template <typename T>
class Receiver;
template <typename T>
class Sender;

// One place in a channel, taken without waiting by Sender::try_reserve and
// held until send() fills it or the permit is destroyed, which gives it back.
// Meant for all-or-nothing sends over several channels: reserve on each, then
// send on each. Holding a permit does not keep the channel open. Move-only.
template <typename T>
class SendPermit {
 public:
  SendPermit(SendPermit&& other) noexcept : state_(std::move(other.state_)) {}
  SendPermit& operator=(SendPermit&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  SendPermit(const SendPermit&) = delete;
  SendPermit& operator=(const SendPermit&) = delete;
  ~SendPermit() { release(); }

  // Fills the reserved place; false (the item dropped) when the channel
  // closed meanwhile. Uses up the permit.
  bool send(T item) {
    const std::shared_ptr<State> state = std::move(state_);
    state_.reset();
    if (!state) return false;
    detail::Wakeups wakeups;
    std::lock_guard lock(state->mutex);
    --state->reserved;
    if (state->closed) return false;
    if (auto receiver = state->receivers.pop_front()) {
      wakeups.grant(std::move(*receiver), std::optional<T>(std::move(item)));
    } else {
      state->buffer(std::move(item), wakeups);
    }
    return true;
  }

 private:
  using State = detail::ChannelState<T>;
  friend class Sender<T>;
  explicit SendPermit(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void release() noexcept {
    if (!state_) return;
    const std::shared_ptr<State> state = std::move(state_);
    state_.reset();
    detail::Wakeups wakeups;
    std::lock_guard lock(state->mutex);
    state->release_reserved(wakeups);
  }

  std::shared_ptr<State> state_;
};

// The sending end. Copyable: every copy counts as a sender, and the channel
// closes when the last one is destroyed. Thread-safe. A moved-from sender is
// empty; calling it is undefined.
template <typename T>
class Sender : private detail::CountedSender<detail::ChannelState<T>> {
  using Counted = detail::CountedSender<detail::ChannelState<T>>;
  using Counted::state_;

 public:
  Sender() = default;

  // Buffers `item` or hands it to a waiting receiver, without waiting. On
  // refusal (full or closed) `item` is not moved from.
  [[nodiscard]] SendStatus try_send(T&& item) {
    detail::Wakeups wakeups;
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return SendStatus::closed;
    const std::optional<bool> put = state_->try_put(item, wakeups);
    if (!put) return SendStatus::full;
    return *put ? SendStatus::sent : SendStatus::closed;
  }

  // Takes one place without waiting, for a later SendPermit::send. Fails
  // with full (no free place) or closed.
  [[nodiscard]] std::expected<SendPermit<T>, SendStatus> try_reserve() {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return std::unexpected(SendStatus::closed);
    if (state_->items.size() + state_->reserved >= state_->capacity || !state_->blocked_senders.empty()) {
      return std::unexpected(SendStatus::full);
    }
    ++state_->reserved;
    return SendPermit<T>(state_);
  }

  // Waits for room, then delivers `item`. Returns true once delivered, false
  // when the channel is closed (the item is dropped). Throws
  // boost::system::system_error(operation_aborted) when the coroutine is
  // cancelled while waiting (the item is dropped, nothing is sent).
  [[nodiscard]] boost::asio::awaitable<bool> send(T item) {
    co_return co_await detail::wait_async<bool>(
        *state_, &State::blocked_senders, std::move(item),
        [](State& s, T& it, detail::Wakeups& w) { return s.try_put(it, w); });
  }

  // send() for plain threads: blocks the thread until delivered (true) or
  // closed (false). Never call it on a runtime thread.
  bool send_blocking(T item) {
    return detail::wait_blocking<bool>(
               *state_, &State::blocked_senders, std::move(item),
               [](State& s, T& it, detail::Wakeups& w) { return s.try_put(it, w); }, std::nullopt)
        .value_or(false);
  }

  // Whether the channel is closed (a snapshot).
  [[nodiscard]] bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  using State = detail::ChannelState<T>;
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

  explicit Sender(std::shared_ptr<State> state) : Counted(std::move(state)) {}
};

// The receiving end. Move-only; destroying it closes the channel and drops
// what is buffered. Thread-safe, but meant for one consumer. A moved-from or
// default-constructed receiver is empty; calling it is undefined.
template <typename T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      shut(true);
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { shut(true); }

  // Waits for the next item; empty once the channel is closed and drained.
  // Throws boost::system::system_error(operation_aborted) when the coroutine
  // is cancelled while waiting (no item is lost).
  [[nodiscard]] boost::asio::awaitable<std::optional<T>> receive() {
    co_return co_await detail::wait_async<std::optional<T>>(
        *state_, &State::receivers, std::monostate{},
        [](State& s, std::monostate&, detail::Wakeups& w) { return s.try_take(w); });
  }

  // Waits until an item is buffered or the channel is closed, without taking
  // it: the next try_receive() gets it. Throws
  // boost::system::system_error(operation_aborted) when the coroutine is
  // cancelled while waiting; as nothing was taken, nothing is lost, so this
  // is the wait to race against a timer or other sources with `||`.
  [[nodiscard]] boost::asio::awaitable<void> ready() {
    (void)co_await detail::wait_async<bool>(
        *state_, &State::watchers, std::monostate{},
        [](State& s, std::monostate&, detail::Wakeups&) { return s.try_ready(); });
  }

  // The next item if one is buffered, without waiting.
  [[nodiscard]] std::expected<T, ReceiveError> try_receive() {
    detail::Wakeups wakeups;
    std::lock_guard lock(state_->mutex);
    return unwrap(state_->try_take(wakeups));
  }

  // receive() for plain threads: blocks until an item arrives; empty once
  // closed and drained. Never call it on a runtime thread.
  [[nodiscard]] std::optional<T> receive_blocking() {
    return blocking(std::nullopt).value_or(std::nullopt);
  }

  // receive_blocking() that gives up after `timeout` (ReceiveError::empty).
  template <typename Rep, typename Period>
  [[nodiscard]] std::expected<T, ReceiveError> receive_blocking_for(
      std::chrono::duration<Rep, Period> timeout) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    return unwrap(blocking(deadline));
  }

  // Refuses further items; what is buffered can still be received.
  void close() { shut(false); }

  // Whether the channel is closed (a snapshot; buffered items may remain).
  [[nodiscard]] bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

  // Items buffered right now (a snapshot).
  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  using State = detail::ChannelState<T>;
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

  explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

  static std::expected<T, ReceiveError> unwrap(std::optional<std::optional<T>> taken) {
    if (!taken) return std::unexpected(ReceiveError::empty);
    if (!*taken) return std::unexpected(ReceiveError::closed);
    return std::move(**taken);
  }

  std::optional<std::optional<T>> blocking(
      std::optional<std::chrono::steady_clock::time_point> deadline) {
    return detail::wait_blocking<std::optional<T>>(
        *state_, &State::receivers, std::monostate{},
        [](State& s, std::monostate&, detail::Wakeups& w) { return s.try_take(w); }, deadline);
  }

  void shut(bool drop_items) noexcept {
    if (!state_) return;
    std::deque<T> dropped;  // destroyed after the lock is released
    {
      detail::Wakeups wakeups;
      std::lock_guard lock(state_->mutex);
      if (drop_items) dropped.swap(state_->items);
      if (!state_->closed) state_->close(false, wakeups);
    }
    if (drop_items) state_.reset();
  }

  std::shared_ptr<State> state_;
};

// A channel that buffers up to `capacity` items (at least 1).
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  Sender<T> sender(state);
  return {std::move(sender), Receiver<T>(std::move(state))};
}

}  // namespace kavlud
