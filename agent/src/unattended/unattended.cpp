#include "unattended/unattended.hpp"

#include "platform/text.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

namespace kavlud::unattended {
namespace {

class EmptyCredentialStore final : public CredentialStore {
 public:
  std::expected<std::optional<std::string>, std::string> lookup() override { return std::nullopt; }
  std::expected<void, std::string> remove() override { return {}; }
};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_blank(std::string_view text) { return platform::trim_white_space(text).empty(); }

}  // namespace

std::string hash_unattended_password(std::string_view password) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(password.data(), password.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
    // OpenSSL without SHA-256 cannot run this agent at all.
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(std::size_t{size} * 2);
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

bool hashes_match(std::string_view candidate, std::string_view stored) {
  if (is_blank(stored)) return false;
  const std::string_view trimmed = platform::trim_white_space(candidate);
  if (trimmed.size() != stored.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    difference |= static_cast<unsigned char>(ascii_lower(trimmed[i]) ^ ascii_lower(stored[i]));
  }
  return difference == 0;
}

std::shared_ptr<CredentialStore> make_empty_credential_store() { return std::make_shared<EmptyCredentialStore>(); }

UnattendedPassword::UnattendedPassword(std::shared_ptr<CredentialStore> store, VerifyLimits limits)
    : store_(std::move(store)), limits_(limits) {}

void UnattendedPassword::remember(std::string_view password) { set_cached_hash(hash_unattended_password(password)); }

void UnattendedPassword::set_cached_hash(std::optional<std::string> hash) {
  std::lock_guard lock(mutex_);
  cached_ = std::move(hash);
}

std::optional<std::string> UnattendedPassword::cached_hash() const {
  std::lock_guard lock(mutex_);
  return cached_;
}

std::expected<std::optional<std::string>, std::string> UnattendedPassword::load() {
  auto found = store_->lookup();
  if (!found) return found;
  set_cached_hash(*found ? std::optional<std::string>(hash_unattended_password(**found)) : std::nullopt);
  return found;
}

std::expected<void, std::string> UnattendedPassword::remove() {
  auto removed = store_->remove();
  if (removed) set_cached_hash(std::nullopt);
  return removed;
}

bool UnattendedPassword::paused(Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  return failures_ >= limits_.free_failures && now < resume_at_;
}

void UnattendedPassword::count(bool matched, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (matched) {
    failures_ = 0;
    return;
  }
  ++failures_;
  if (failures_ < limits_.free_failures) return;
  const int doublings = std::min(failures_ - limits_.free_failures, 20);
  const auto pause = std::min(limits_.first_pause * (std::int64_t{1} << doublings), limits_.longest_pause);
  resume_at_ = now + pause;
}

std::expected<bool, std::string> UnattendedPassword::verify(std::string_view candidate,
                                                            const std::optional<std::string>& stored_hash,
                                                            bool enabled, Clock::time_point now) {
  if (!enabled) return std::unexpected(std::string(kTurnedOff));
  if (paused(now)) return std::unexpected(std::string(kTooManyFailures));
  const bool stored_usable = stored_hash && !is_blank(*stored_hash);

  bool matched = false;
  if (std::optional<std::string> cached = cached_hash(); cached && !is_blank(*cached)) {
    matched = hashes_match(candidate, *cached);
  } else {
    auto found = load();
    if (found && *found) {
      matched = hashes_match(candidate, hash_unattended_password(**found));
    } else if (!stored_usable) {
      // Nothing to compare with: no session is let in, and no failure counts.
      if (!found) return std::unexpected(found.error());
      return std::unexpected(std::string(kNotConfigured));
    }
  }
  if (!matched && stored_usable) matched = hashes_match(candidate, *stored_hash);
  count(matched, now);
  return matched;
}

std::expected<void, std::string> sync_linux_autostart(const shell::Autostart& autostart, bool enabled) {
  if (enabled) return autostart.enable();
  auto on = autostart.is_enabled();
  if (!on) return std::unexpected(on.error());
  if (!*on) return {};
  return autostart.disable();
}

}  // namespace kavlud::unattended
