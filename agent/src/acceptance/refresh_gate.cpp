#include "acceptance/refresh_gate.hpp"

namespace kavlud::acceptance {

namespace asio = boost::asio;

std::string registration_timeout_text() {
  return "connection timed out (" + std::to_string(kRegistrationRefreshLimit.count()) + "s)";
}

std::optional<RefreshGate::Guard> RefreshGate::try_begin() {
  std::lock_guard lock(mutex_);
  if (in_progress_) return std::nullopt;
  in_progress_ = true;
  return Guard(this);
}

bool RefreshGate::in_progress() const {
  std::lock_guard lock(mutex_);
  return in_progress_;
}

void RefreshGate::finish() {
  std::lock_guard lock(mutex_);
  in_progress_ = false;
}

asio::awaitable<bool> wait_for_refresh(const RefreshGate& gate, RefreshLimits limits) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int attempt = 0; attempt < limits.wait_tries; ++attempt) {
    if (!gate.in_progress()) co_return true;
    timer.expires_after(limits.wait_period);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return !gate.in_progress();
}

}  // namespace kavlud::acceptance
