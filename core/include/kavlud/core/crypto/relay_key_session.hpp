#pragma once
// A session's key agreement: the local ephemeral X25519 key, the peer's key
// with rekeying, the directional keys of the session cipher, and the 4-digit
// SAS. Not synchronised: the owner keeps it behind one lock and runs every
// call and every field access under that lock. The cipher it hands out is
// safe to use without that lock.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavlud/core/crypto/relay_cipher.hpp"

namespace kavlud::core {

// HKDF info of the session key derivation and the SAS's salt prefix and
// info; part of the wire protocol.
inline constexpr std::string_view kRelayKeyInfo = "kavlud-relay-v1";
inline constexpr std::string_view kSasSaltLabel = "kavlud-sas";
inline constexpr std::string_view kSasInfo = "kavlud-sas-v1";
static_assert(kRelayKeyInfo.size() == 15 && kSasSaltLabel.size() == 10 && kSasInfo.size() == 13);

using X25519Key = std::array<std::uint8_t, 32>;

enum class PeerKeyUpdate : std::uint8_t {
  First = 0,            // no peer key was known; this is it now
  Same = 1,             // equals the current peer key
  Rekeyed = 2,          // replaced the current key: new epoch, new cipher
  SameAsLastRekey = 3,  // equals the current key, which a rekey installed
  Stale = 4,            // a key a rekey already replaced; nothing changed
  RekeyRefused = 5,     // a different key while rekeying is not allowed; nothing changed
};

// The local X25519 scalar; wiped when replaced or destroyed.
class EphemeralSecret {
 public:
  EphemeralSecret() = default;
  explicit EphemeralSecret(const X25519Key& bytes) : bytes_(bytes) {}
  EphemeralSecret(const EphemeralSecret& other) = default;
  EphemeralSecret& operator=(const EphemeralSecret& other) = default;
  ~EphemeralSecret();
  [[nodiscard]] const X25519Key& bytes() const noexcept { return bytes_; }

 private:
  X25519Key bytes_{};
};

struct RelayKeySession {
  RelayKeySession() = default;
  // A fresh state for `session_id` (as reset_session_crypto leaves it).
  RelayKeySession(std::string session_id, bool role_is_target);
  // Moved, never copied: a copy would duplicate the ephemeral secret.
  RelayKeySession(const RelayKeySession&) = delete;
  RelayKeySession& operator=(const RelayKeySession&) = delete;
  RelayKeySession(RelayKeySession&&) noexcept = default;
  RelayKeySession& operator=(RelayKeySession&&) noexcept = default;

  std::optional<std::uint64_t> pending_epoch_announcement;
  std::string session_id;  // also the salt of the key derivation
  std::vector<X25519Key> replaced_peer_keys;
  std::optional<std::string> pairing_code;
  std::optional<std::string> sas;  // four ASCII digits
  std::uint64_t epoch = 0;
  std::shared_ptr<RelayCipher> cipher;
  bool role_is_target = false;
  std::optional<EphemeralSecret> local_ephemeral_secret;
  std::optional<X25519Key> local_ephemeral_public_key;
  std::optional<X25519Key> peer_ephemeral_public_key;
  std::optional<X25519Key> last_rekey_key;
  bool rekey_allowed = false;
  bool session_keys_sent = false;
  bool acknowledged = false;

  // Wipes the local secret and returns every field to its initial value. A
  // cipher handed out before stays valid for its holders.
  void reset_session_crypto(std::string new_session_id, bool target);

  // Creates the local key pair if absent, then derives the cipher if it can.
  // Fails with "Could not create the ephemeral X25519 key" when the random
  // source fails; no key is stored then.
  [[nodiscard]] std::expected<void, std::string> ensure_local_ephemeral();

  // base64 of the local public key, creating the key pair first if needed.
  [[nodiscard]] std::expected<std::string, std::string> local_ephemeral_public();

  // Takes in the peer's key (base64) under the rekey rules.
  [[nodiscard]] std::expected<PeerKeyUpdate, std::string> accept_peer_ephemeral(std::string_view peer_key);

  // Creates the cipher once both keys are known and none exists yet.
  void derive_relay_keys();

  // Recomputes the SAS; absent unless the pairing code and both keys are
  // known and the derivation succeeds.
  void update_sas();

  // Replaces the pairing code and recomputes the SAS.
  void set_sas_pairing_code(std::optional<std::string> code);

  // Whether a session_keys_ack names our current local key as acknowledged
  // and our current peer key as its sender; sets `acknowledged` when it does.
  [[nodiscard]] std::expected<bool, std::string> verify_ephemeral_ack(std::string_view acknowledged_key,
                                                                      std::string_view sender_key);
};

// The SAS of a session: four decimal digits, or nothing if the derivation
// fails (never a placeholder code that users could match by accident).
[[nodiscard]] std::optional<std::string> derive_sas_code(std::string_view session_id, std::string_view pairing_code,
                                                         const X25519Key& local_public, const X25519Key& peer_public,
                                                         const X25519Key& shared_secret);

}  // namespace kavlud::core
