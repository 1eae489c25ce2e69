#pragma once
// The copy and move plumbing of a sending end that counts its copies: each
// live copy adds one to the shared state's `senders`, and when the last one
// goes (destroyed or assigned over) the state's `last_sender_gone(wakeups)`
// runs under its mutex. A moved-from end is empty and counts for nothing.
//
// State needs: `std::mutex mutex`, `std::size_t senders` and
// `void last_sender_gone(Wakeups&)`.

#include "common/wait_queue.hpp"

#include <memory>
#include <mutex>
#include <utility>

namespace kavlud::detail {

template <typename State>
class CountedSender {
 protected:
  CountedSender() = default;
  // Counts `state` as held by one more sender.
  explicit CountedSender(std::shared_ptr<State> state) : state_(std::move(state)) { attach(); }
  CountedSender(const CountedSender& other) : state_(other.state_) { attach(); }
  CountedSender(CountedSender&& other) noexcept = default;
  CountedSender& operator=(const CountedSender& other) {
    if (this != &other) {
      detach();
      state_ = other.state_;
      attach();
    }
    return *this;
  }
  CountedSender& operator=(CountedSender&& other) noexcept {
    if (this != &other) {
      detach();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~CountedSender() { detach(); }

  std::shared_ptr<State> state_;

 private:
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() noexcept {
    if (!state_) return;
    const std::shared_ptr<State> state = std::move(state_);
    state_.reset();
    Wakeups wakeups;
    std::lock_guard lock(state->mutex);
    if (--state->senders == 0) state->last_sender_gone(wakeups);
  }
};

}  // namespace kavlud::detail
