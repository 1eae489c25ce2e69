#pragma once
// The unattended-access password: its stored form (the SHA-256 of the
// trimmed password as 64 lower-case hex digits, which the service also
// delivers for an incoming request), a process-wide cached hash, the
// credential-store entry (service "kavlud", account "unattended-password";
// only looked up and deleted, never written) and the check of a hash that an
// incoming session offers. Also the login autostart, kept in step with it.
//
// The check compares in constant time, never matches when no non-blank hash
// exists, refuses while unattended access is off whatever the stores hold,
// and after repeated wrong hashes refuses for a growing pause.

#include "shell/autostart.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kavlud::unattended {

inline constexpr std::string_view kCredentialService = "kavlud";
inline constexpr std::string_view kCredentialAccount = "unattended-password";
inline constexpr std::string_view kNotConfigured = "An unattended access password is not configured on this computer.";
inline constexpr std::string_view kTurnedOff = "Unattended access is turned off on this computer.";
inline constexpr std::string_view kTooManyFailures =
    "Too many wrong unattended access passwords. Try again in a little while.";

// The 64-digit lower-case hexadecimal SHA-256 of the text's bytes.
[[nodiscard]] std::string hash_unattended_password(std::string_view password);

// Two hashes match when the candidate, trimmed, has the other's length and
// equals it ignoring ASCII case; the comparison takes the same time for
// every pair of that length. A blank `stored` never matches.
[[nodiscard]] bool hashes_match(std::string_view candidate, std::string_view stored);

// The credential store: found (the password), no entry, or a failure text.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  [[nodiscard]] virtual std::expected<std::optional<std::string>, std::string> lookup() = 0;
  // A missing entry counts as deleted.
  [[nodiscard]] virtual std::expected<void, std::string> remove() = 0;
};

// A store that keeps no entries: every lookup finds none, every deletion
// succeeds. The agent never writes the entry, so the configuration's hash is
// then the only source; no password is ever kept in the clear.
[[nodiscard]] std::shared_ptr<CredentialStore> make_empty_credential_store();

// The pause after repeated wrong hashes: `free_failures` in a row pass
// without one; each further one doubles it from `first_pause` up to
// `longest_pause`. A match ends the run.
struct VerifyLimits {
  int free_failures = 3;
  std::chrono::milliseconds first_pause{1'000};
  std::chrono::milliseconds longest_pause{60'000};
};

// The process's password state. Thread-safe: every access to the cache or
// the failure run takes the mutex for one read or one change; the store is
// never called with it held.
class UnattendedPassword {
 public:
  using Clock = std::chrono::steady_clock;

  explicit UnattendedPassword(std::shared_ptr<CredentialStore> store, VerifyLimits limits = {});

  // Caches the hash of a newly saved (trimmed) password.
  void remember(std::string_view password);
  // Replaces the cached hash.
  void set_cached_hash(std::optional<std::string> hash);
  [[nodiscard]] std::optional<std::string> cached_hash() const;

  // Looks the entry up: found caches its hash and returns it; no entry clears
  // the cache; a failure returns the store's text and leaves the cache.
  [[nodiscard]] std::expected<std::optional<std::string>, std::string> load();
  // Deletes the entry; success clears the cache.
  [[nodiscard]] std::expected<void, std::string> remove();

  // Whether `candidate` is the password of this computer: the cached hash,
  // then the store's password (when nothing is cached), then `stored_hash`
  // (the configuration's, copied under its lock). `enabled`: the device's
  // unattended setting; off refuses with kTurnedOff. No hash anywhere gives
  // kNotConfigured (or the store's failure text); a pause after repeated
  // failures gives kTooManyFailures. A wrong hash is false.
  [[nodiscard]] std::expected<bool, std::string> verify(std::string_view candidate,
                                                        const std::optional<std::string>& stored_hash, bool enabled,
                                                        Clock::time_point now = Clock::now());

 private:
  [[nodiscard]] bool paused(Clock::time_point now) const;
  void count(bool matched, Clock::time_point now);

  std::shared_ptr<CredentialStore> store_;
  VerifyLimits limits_;
  mutable std::mutex mutex_;
  std::optional<std::string> cached_;
  int failures_ = 0;
  Clock::time_point resume_at_{};
};

// Enables the autostart entry when `enabled` (every time); otherwise disables
// it when it is enabled. The facility's texts are the errors.
[[nodiscard]] std::expected<void, std::string> sync_linux_autostart(const shell::Autostart& autostart, bool enabled);

}  // namespace kavlud::unattended
