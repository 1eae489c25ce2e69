#pragma once
// The checks the service makes of a device's identity proofs: a rotation
// signed by both the current and the next key, and a token recovery signed
// over the service's own challenge. The transcripts are rebuilt here from
// their byte layout rather than taken from the agent's code, so a fault in
// either side shows up as a refused proof.

#include <cstdint>
#include <string>
#include <string_view>

namespace kavlud::test_service {

// Whether both base64 signatures verify over the rotation transcript of
// `device_id` from `current_version` to the next, with `current_public_key`
// and `new_public_key` (base64 Ed25519 public keys).
[[nodiscard]] bool verify_rotation_proof(std::string_view device_id, std::uint64_t current_version,
                                         std::string_view current_public_key, std::string_view new_public_key,
                                         std::string_view old_key_signature, std::string_view new_key_signature);

// Whether `signature` verifies over the recovery transcript of `device_id`,
// `key_version` and the base64 `challenge`, with `public_key`.
[[nodiscard]] bool verify_recovery_proof(std::string_view device_id, std::uint64_t key_version,
                                         std::string_view challenge, std::string_view public_key,
                                         std::string_view signature);

// A fresh challenge: base64 of 32 random bytes.
[[nodiscard]] std::string new_recovery_challenge();

}  // namespace kavlud::test_service
