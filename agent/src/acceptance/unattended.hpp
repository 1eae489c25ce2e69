#pragma once
// The unattended-access check of an incoming request: the text the service
// supplied against what this device keeps, compared in constant time, and
// the brake on repeated wrong answers.

#include <chrono>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kavlud::acceptance {

inline constexpr std::string_view kUnattendedNotConfigured =
    "An unattended access password is not configured on this computer.";

enum class UnattendedMatch { matched, not_matched };

// `supplied` (trimmed, ASCII case ignored) against the kept credential and
// then the stored hash, each compared in constant time. Without a kept
// credential and without a non-blank stored hash: the not-configured error.
// A blank supplied text never matches.
[[nodiscard]] std::expected<UnattendedMatch, std::string> verify_unattended_password(
    std::string_view supplied, const std::optional<std::string>& kept_credential,
    const std::optional<std::string>& stored_hash);

// Equal texts, ASCII case ignored, in time that depends on the lengths only.
[[nodiscard]] bool equal_ignoring_case_constant_time(std::string_view a, std::string_view b);

// After each wrong answer the next check waits longer: 1 s, 2 s, 4 s, … up
// to the cap; a right answer resets it. Checks asked for earlier are left
// for a later run.
class UnattendedThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit UnattendedThrottle(std::chrono::milliseconds first = std::chrono::seconds(1),
                              std::chrono::milliseconds cap = std::chrono::seconds(60))
      : first_(first), cap_(cap) {}

  [[nodiscard]] bool may_check(Clock::time_point now) const;
  void record_failure(Clock::time_point now);
  void record_success();

 private:
  mutable std::mutex mutex_;
  std::chrono::milliseconds first_;
  std::chrono::milliseconds cap_;
  int failures_ = 0;
  Clock::time_point next_check_{};
};

}  // namespace kavlud::acceptance
