#pragma once
// A notifier wakes waiting coroutines or threads; it carries no data.
//
// notify_one() wakes the oldest waiter, or, when nobody waits, leaves one
// permit that the next wait takes at once, so a notification sent just before
// a wait is not lost. notify_all() wakes everyone waiting and leaves no permit;
// to not miss one between checking a condition and waiting, take a ticket
// before the check and wait with it:
//
//   auto ticket = notifier.ticket();
//   if (!ready()) co_await notifier.wait(ticket);

#include "common/wait_queue.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace kavlud {

class Notifier {
 public:
  // The count of notify_all calls so far; a wait with a ticket completes at
  // once when notify_all ran after the ticket was taken.
  using Ticket = std::uint64_t;

  Notifier() : state_(std::make_shared<State>()) {}
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;
  // Aborts the waiting coroutines (operation_aborted); no thread may wait.
  ~Notifier() {
    detail::Wakeups wakeups;
    std::lock_guard lock(state_->mutex);
    for (auto& node : state_->waiters.take_all()) wakeups.abort<std::monostate>(std::move(node));
  }

  // Wakes the oldest waiter, or leaves a permit (at most one) when none waits.
  // Thread-safe, never blocks.
  void notify_one() {
    detail::Wakeups wakeups;
    std::lock_guard lock(state_->mutex);
    if (auto node = state_->waiters.pop_front()) {
      wakeups.grant(std::move(*node), std::monostate{});
    } else {
      state_->permit = true;
    }
  }

  // Wakes every current waiter; leaves no permit. Thread-safe, never blocks.
  void notify_all() {
    detail::Wakeups wakeups;
    std::lock_guard lock(state_->mutex);
    ++state_->generation;
    for (auto& node : state_->waiters.take_all()) wakeups.grant(std::move(node), std::monostate{});
  }

  // How many coroutines and threads wait right now (a snapshot).
  [[nodiscard]] std::size_t waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
  }

  // A ticket for wait(ticket) (see the header comment).
  [[nodiscard]] Ticket ticket() const {
    std::lock_guard lock(state_->mutex);
    return state_->generation;
  }

  // Waits for a notification: completes at once when a permit is left (taking
  // it) or notify_all ran since `ticket`. Throws
  // boost::system::system_error(operation_aborted) when cancelled.
  [[nodiscard]] boost::asio::awaitable<void> wait(Ticket ticket) {
    (void)co_await detail::wait_async<std::monostate>(*state_, &State::waiters, ticket,
                                                      &State::try_wake);
  }

  // wait(ticket()) without a ticket: a permit or a later notification.
  [[nodiscard]] boost::asio::awaitable<void> wait() { return wait(ticket()); }

  // wait() for plain threads, giving up after `timeout`; returns whether it was
  // notified. Never call it on a runtime thread.
  [[nodiscard]] bool wait_blocking_for(std::chrono::steady_clock::duration timeout) {
    return wait_blocking_for(ticket(), timeout);
  }
  [[nodiscard]] bool wait_blocking_for(Ticket ticket, std::chrono::steady_clock::duration timeout) {
    return detail::wait_blocking<std::monostate>(*state_, &State::waiters, ticket, &State::try_wake,
                                                 std::chrono::steady_clock::now() + timeout)
        .has_value();
  }

 private:
  struct State : std::enable_shared_from_this<State> {
    std::mutex mutex;
    bool permit = false;
    Ticket generation = 0;
    // Each waiter carries its ticket.
    detail::WaitQueue<Ticket, std::monostate> waiters;

    static std::optional<std::monostate> try_wake(State& s, Ticket& ticket, detail::Wakeups&) {
      if (s.permit) {
        s.permit = false;
        return std::monostate{};
      }
      if (s.generation != ticket) return std::monostate{};
      return std::nullopt;
    }
  };

  std::shared_ptr<State> state_;
};

}  // namespace kavlud
