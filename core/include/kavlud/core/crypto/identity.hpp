#pragma once
// The device's Ed25519 identity key and the four signed transcripts: the
// session_keys announcement, its acknowledgement, identity rotation and
// token recovery. Pure functions, safe on any thread; every failure is one
// of the fixed error texts below.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavlud::core {

// Domain labels that open each transcript (followed by one zero byte). They
// are part of the wire protocol: every peer must use the same bytes.
inline constexpr std::string_view kSessionKeysLabel = "kavlud-session-keys-1";
inline constexpr std::string_view kSessionKeysAckLabel = "kavlud-session-keys-ack-1";
inline constexpr std::string_view kIdentityRotationLabel = "kavlud-device-identity-rotation-v1";
inline constexpr std::string_view kTokenRecoveryLabel = "kavlud-device-identity-token-recovery-v1";
// Appended to the signer's role in the session_keys transcript of the
// parallel-transport offer, so that signature cannot stand in for the
// signaling one.
inline constexpr std::string_view kParallelTransportRoleSuffix = "-parallel-transport-v1";
static_assert(kSessionKeysLabel.size() == 21 && kSessionKeysAckLabel.size() == 25 &&
              kIdentityRotationLabel.size() == 34 && kTokenRecoveryLabel.size() == 40 &&
              kParallelTransportRoleSuffix.size() == 22);

// The signer roles of the session_keys transcripts.
inline constexpr std::string_view kRoleInitiator = "initiator";
inline constexpr std::string_view kRoleTarget = "target";

// A loaded identity key: the 32-byte seed (wiped on destruction) and its
// public key.
class DeviceIdentityKey {
 public:
  DeviceIdentityKey(std::span<const std::uint8_t, 32> seed, std::span<const std::uint8_t, 32> public_key);
  DeviceIdentityKey(const DeviceIdentityKey& other);
  DeviceIdentityKey& operator=(const DeviceIdentityKey& other);
  ~DeviceIdentityKey();

  [[nodiscard]] std::span<const std::uint8_t, 32> seed() const noexcept { return std::span<const std::uint8_t, 32>(seed_); }
  [[nodiscard]] std::span<const std::uint8_t, 32> public_key() const noexcept {
    return std::span<const std::uint8_t, 32>(public_key_);
  }

 private:
  std::uint8_t seed_[32];
  std::uint8_t public_key_[32];
};

struct RotationSignatures {
  std::string new_public_key;     // base64 of the next key's 32-byte public key
  std::string old_key_signature;  // base64 signature by the current key
  std::string new_key_signature;  // base64 signature by the next key
};

struct EnsuredIdentity {
  std::string public_key;  // base64 of the 32-byte public key
  bool created = false;    // true when a new key replaced an absent one; the caller saves it
};

// A fresh identity key as base64 PKCS#8 v2 (112 characters). Fails with
// "Could not create the device identity key" when the random source fails.
[[nodiscard]] std::expected<std::string, std::string> generate_device_identity();

// Parses a stored key (surrounding white space allowed). The document must
// carry the public key of its seed; otherwise "The device identity key is
// corrupted".
[[nodiscard]] std::expected<DeviceIdentityKey, std::string> load_device_identity(std::string_view encoded);

// The base64 public key (44 characters) of a stored private key.
[[nodiscard]] std::expected<std::string, std::string> identity_public_key(std::string_view encoded);

// Returns the public key of the stored key, creating one in place when the
// stored value is absent or only white space. A stored key that does not
// load is an error and is left untouched.
[[nodiscard]] std::expected<EnsuredIdentity, std::string> ensure_device_identity(std::optional<std::string>& stored);

// The session_keys transcript; 82 bytes plus the four text lengths.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> session_keys_transcript(
    std::string_view session_id, std::uint64_t epoch, std::string_view signer_device_id,
    std::string_view recipient_device_id, std::string_view signer_role, std::uint32_t key_version,
    std::span<const std::uint8_t> ephemeral_public_key);

// The session_keys_ack transcript; 118 bytes plus the four text lengths.
// The sender's own key comes first, then the acknowledged key.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> session_keys_ack_transcript(
    std::string_view session_id, std::uint64_t epoch, std::string_view signer_device_id,
    std::string_view recipient_device_id, std::string_view signer_role, std::uint32_t key_version,
    std::span<const std::uint8_t> sender_ephemeral_key, std::span<const std::uint8_t> acknowledged_ephemeral_key);

// Signs a session_keys announcement; returns the base64 signature (88
// characters). `ephemeral_public_key` is base64.
[[nodiscard]] std::expected<std::string, std::string> sign_session_keys(
    std::string_view private_key, std::string_view session_id, std::uint64_t epoch, std::string_view signer_device_id,
    std::string_view recipient_device_id, std::string_view signer_role, std::uint32_t key_version,
    std::string_view ephemeral_public_key);

// Checks a session_keys signature; all key and signature inputs are base64.
[[nodiscard]] std::expected<void, std::string> verify_session_keys(
    std::string_view signer_public_key, std::string_view signature, std::string_view session_id, std::uint64_t epoch,
    std::string_view signer_device_id, std::string_view recipient_device_id, std::string_view signer_role,
    std::uint32_t key_version, std::string_view ephemeral_public_key);

// Signs a session_keys_ack; keys are base64.
[[nodiscard]] std::expected<std::string, std::string> sign_session_keys_ack(
    std::string_view private_key, std::string_view session_id, std::uint64_t epoch, std::string_view signer_device_id,
    std::string_view recipient_device_id, std::string_view signer_role, std::uint32_t key_version,
    std::string_view sender_ephemeral_key, std::string_view acknowledged_ephemeral_key);

// Checks a session_keys_ack signature; all key and signature inputs are base64.
[[nodiscard]] std::expected<void, std::string> verify_session_keys_ack(
    std::string_view signer_public_key, std::string_view signature, std::string_view session_id, std::uint64_t epoch,
    std::string_view signer_device_id, std::string_view recipient_device_id, std::string_view signer_role,
    std::uint32_t key_version, std::string_view sender_ephemeral_key, std::string_view acknowledged_ephemeral_key);

// Signs the rotation from `current_version` to `current_version + 1` with
// both the current and the next key.
[[nodiscard]] std::expected<RotationSignatures, std::string> sign_identity_rotation(std::string_view current_private_key,
                                                                                   std::string_view next_private_key,
                                                                                   std::string_view device_id,
                                                                                   std::uint32_t current_version);

// Signs the service's recovery challenge (base64 of 32 bytes, canonical).
[[nodiscard]] std::expected<std::string, std::string> sign_recovery_challenge(std::string_view private_key,
                                                                              std::string_view device_id,
                                                                              std::uint32_t key_version,
                                                                              std::string_view challenge);

}  // namespace kavlud::core
