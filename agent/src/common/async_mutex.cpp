#include "common/async_mutex.hpp"

#include <utility>

namespace kavlud {

void AsyncMutex::Guard::unlock() noexcept {
  if (!state_) return;
  const std::shared_ptr<State> state = std::move(state_);
  state_.reset();
  detail::Wakeups wakeups;
  std::lock_guard lock(state->mutex);
  if (auto next = state->waiters.pop_front()) {
    // Ownership passes straight to the oldest waiter: `locked` stays true, so
    // try_lock cannot slip in between.
    wakeups.grant(std::move(*next), Guard(state));
  } else {
    state->locked = false;
  }
}

AsyncMutex::~AsyncMutex() {
  detail::Wakeups wakeups;
  std::lock_guard lock(state_->mutex);
  for (auto& node : state_->waiters.take_all()) wakeups.abort<Guard>(std::move(node));
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_acquire(State& state, std::monostate&,
                                                         detail::Wakeups&) {
  if (state.locked || !state.waiters.empty()) return std::nullopt;
  state.locked = true;
  return Guard(state.shared_from_this());
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  co_return co_await detail::wait_async<Guard>(*state_, &State::waiters, std::monostate{},
                                               &AsyncMutex::try_acquire);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  detail::Wakeups wakeups;
  std::monostate none;
  std::lock_guard lock(state_->mutex);
  return try_acquire(*state_, none, wakeups);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lock(state_->mutex);
  return state_->locked;
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

}  // namespace kavlud
