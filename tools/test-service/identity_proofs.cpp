#include "identity_proofs.hpp"

#include "kavlud/core/crypto/base64.hpp"
#include "kavlud/core/crypto/identity.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <limits>
#include <memory>
#include <vector>

namespace kavlud::test_service {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put_u32(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

Bytes start_transcript(std::string_view label, std::string_view device_id) {
  Bytes out(label.begin(), label.end());
  out.push_back(0);
  put_u32(out, static_cast<std::uint32_t>(device_id.size()));
  out.insert(out.end(), device_id.begin(), device_id.end());
  return out;
}

bool verify(std::string_view public_key, std::string_view signature, const Bytes& message) {
  auto key = core::base64_decode(public_key);
  auto sig = core::base64_decode(signature);
  if (!key || !sig || key->size() != 32 || sig->size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size()), &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig->data(), sig->size(), message.data(), message.size()) == 1;
}

}  // namespace

bool verify_rotation_proof(std::string_view device_id, std::uint64_t current_version,
                           std::string_view current_public_key, std::string_view new_public_key,
                           std::string_view old_key_signature, std::string_view new_key_signature) {
  if (current_version == 0 || current_version >= std::numeric_limits<std::uint32_t>::max()) return false;
  auto next_key = core::base64_decode(new_public_key);
  if (!next_key || next_key->size() != 32) return false;
  Bytes transcript = start_transcript(core::kIdentityRotationLabel, device_id);
  put_u32(transcript, static_cast<std::uint32_t>(current_version));
  put_u32(transcript, static_cast<std::uint32_t>(current_version + 1));
  transcript.insert(transcript.end(), next_key->begin(), next_key->end());
  return verify(current_public_key, old_key_signature, transcript) &&
         verify(new_public_key, new_key_signature, transcript);
}

bool verify_recovery_proof(std::string_view device_id, std::uint64_t key_version, std::string_view challenge,
                           std::string_view public_key, std::string_view signature) {
  if (key_version == 0 || key_version > std::numeric_limits<std::uint32_t>::max()) return false;
  auto bytes = core::base64_decode(challenge);
  if (!bytes || bytes->size() != 32) return false;
  Bytes transcript = start_transcript(core::kTokenRecoveryLabel, device_id);
  put_u32(transcript, static_cast<std::uint32_t>(key_version));
  transcript.insert(transcript.end(), bytes->begin(), bytes->end());
  return verify(public_key, signature, transcript);
}

std::string new_recovery_challenge() {
  std::uint8_t bytes[32] = {};
  RAND_bytes(bytes, sizeof bytes);
  return core::base64_encode(bytes);
}

}  // namespace kavlud::test_service
