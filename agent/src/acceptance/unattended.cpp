#include "acceptance/unattended.hpp"

#include <algorithm>
#include <cstdint>

namespace kavlud::acceptance {

namespace {

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

}  // namespace

bool equal_ignoring_case_constant_time(std::string_view a, std::string_view b) {
  const std::size_t n = std::max(a.size(), b.size());
  std::uint32_t diff = a.size() == b.size() ? 0U : 1U;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? fold(static_cast<unsigned char>(a[i])) : 0;
    const unsigned char y = i < b.size() ? fold(static_cast<unsigned char>(b[i])) : 0;
    diff |= static_cast<std::uint32_t>(x ^ y);
  }
  return diff == 0;
}

std::expected<UnattendedMatch, std::string> verify_unattended_password(
    std::string_view supplied, const std::optional<std::string>& kept_credential,
    const std::optional<std::string>& stored_hash) {
  const bool have_kept = kept_credential && !trimmed(*kept_credential).empty();
  const bool have_stored = stored_hash && !trimmed(*stored_hash).empty();
  if (!have_kept && !have_stored) return std::unexpected(std::string(kUnattendedNotConfigured));
  const std::string_view text = trimmed(supplied);
  if (text.empty()) return UnattendedMatch::not_matched;
  // Both are compared, so the time does not tell which one matched.
  const bool kept_ok = have_kept && equal_ignoring_case_constant_time(text, trimmed(*kept_credential));
  const bool stored_ok = have_stored && equal_ignoring_case_constant_time(text, trimmed(*stored_hash));
  return (kept_ok || stored_ok) ? UnattendedMatch::matched : UnattendedMatch::not_matched;
}

bool UnattendedThrottle::may_check(Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  return failures_ == 0 || now >= next_check_;
}

void UnattendedThrottle::record_failure(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  ++failures_;
  auto wait = first_;
  for (int i = 1; i < failures_ && wait < cap_; ++i) wait *= 2;
  next_check_ = now + std::min(wait, cap_);
}

void UnattendedThrottle::record_success() {
  std::lock_guard lock(mutex_);
  failures_ = 0;
  next_check_ = {};
}

}  // namespace kavlud::acceptance
