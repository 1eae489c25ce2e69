#pragma once
// The full device refresh runs once at a time. The gate holds the
// refresh-in-progress flag; the guard a running refresh owns clears it on
// every way out of the refresh (answer, error, exception, or the task being
// dropped), so a failed refresh cannot leave every later caller waiting.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace kavlud::acceptance {

// The time limit of one registration renewal, and the error its expiry
// answers (built from the same constant).
inline constexpr std::chrono::seconds kRegistrationRefreshLimit{30};
[[nodiscard]] std::string registration_timeout_text();

struct RefreshLimits {
  // A caller that finds a refresh running looks this often, this many times.
  int wait_tries = 600;
  std::chrono::milliseconds wait_period{50};
};

class RefreshGate {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (gate_ != nullptr) gate_->finish();
    }

   private:
    friend class RefreshGate;
    explicit Guard(RefreshGate* gate) : gate_(gate) {}
    RefreshGate* gate_;
  };

  // Sets the flag and answers its guard, or nothing when it was set already.
  [[nodiscard]] std::optional<Guard> try_begin();
  [[nodiscard]] bool in_progress() const;

 private:
  void finish();
  mutable std::mutex mutex_;
  bool in_progress_ = false;
};

// Waits until no refresh runs, looking `limits.wait_tries` times; whether
// the flag was seen clear.
[[nodiscard]] boost::asio::awaitable<bool> wait_for_refresh(const RefreshGate& gate, RefreshLimits limits);

// One full refresh at a time: the first caller runs `refresh`; a caller
// that finds one running waits for it and answers `read_view` (never an
// error, and it never calls `refresh` itself).
template <class View>
boost::asio::awaitable<std::expected<View, std::string>> single_flight_refresh(
    RefreshGate& gate, RefreshLimits limits,
    std::function<boost::asio::awaitable<std::expected<View, std::string>>()> refresh,
    std::function<boost::asio::awaitable<View>()> read_view) {
  auto guard = gate.try_begin();
  if (!guard) {
    (void)co_await wait_for_refresh(gate, limits);
    co_return co_await read_view();
  }
  co_return co_await refresh();
}

}  // namespace kavlud::acceptance
