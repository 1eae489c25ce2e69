#include "kavlud/core/crypto/identity.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "kavlud/core/crypto/base64.hpp"
#include "kavlud/core/result.hpp"
#include "kavlud/core/text/utf8.hpp"
#include "failure.hpp"
#include "openssl.hpp"

namespace kavlud::core {
namespace {

constexpr std::string_view kCorrupted = "The device identity key is corrupted";
constexpr std::string_view kFieldTooLarge = "The identity transcript field is too large";

// The fixed bytes of the 83-byte PKCS#8 v2 Ed25519 document (RFC 5958,
// RFC 8410): SEQUENCE, version 1, the Ed25519 algorithm, the wrapped seed,
// then the public key as [1].
constexpr std::array<std::uint8_t, 16> kPkcs8Head = {0x30, 0x51, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06,
                                                     0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr std::array<std::uint8_t, 3> kPkcs8PublicTag = {0x81, 0x21, 0x00};
constexpr std::size_t kPkcs8Size = kPkcs8Head.size() + 32 + kPkcs8PublicTag.size() + 32;
static_assert(kPkcs8Size == 83);

using detail::fail;

// Writes a transcript in one buffer, sized up front.
class TranscriptWriter {
 public:
  TranscriptWriter(std::string_view label, std::size_t body_size) {
    bytes_.reserve(label.size() + 1 + body_size);
    bytes_.insert(bytes_.end(), label.begin(), label.end());
    bytes_.push_back(0);
  }
  void u32(std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes_.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  void u64(std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) bytes_.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  // Callers check text_fits() first.
  void text(std::string_view t) {
    u32(static_cast<std::uint32_t>(t.size()));
    bytes_.insert(bytes_.end(), t.begin(), t.end());
  }
  void raw(std::span<const std::uint8_t> b) { bytes_.insert(bytes_.end(), b.begin(), b.end()); }
  std::vector<std::uint8_t> take() && { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

bool text_fits(std::string_view t) {
  return static_cast<std::uint64_t>(t.size()) <= std::numeric_limits<std::uint32_t>::max();
}

std::expected<std::string, std::string> sign_with(const DeviceIdentityKey& key, std::span<const std::uint8_t> message) {
  const ossl::Pkey pkey = ossl::ed25519_from_seed(key.seed());
  if (!pkey) return fail(kCorrupted);
  const auto signature = ossl::ed25519_sign(pkey.get(), message);
  if (!signature) return fail(kCorrupted);
  return base64_encode(*signature);
}

// The shared front half of both verifications: decoded 32-byte public key
// and 64-byte signature, with the caller's texts.
struct VerifyTexts {
  std::string_view bad_signature;
  std::string_view bad_length;
  std::string_view failed;
};

struct DecodedSigner {
  std::vector<std::uint8_t> public_key;
  std::vector<std::uint8_t> signature;
};

std::expected<DecodedSigner, std::string> decode_signer(std::string_view public_key, std::string_view signature,
                                                        const VerifyTexts& texts) {
  auto key = base64_decode(public_key);
  if (!key) return fail("Invalid device public key");
  auto sig = base64_decode(signature);
  if (!sig) return fail(texts.bad_signature);
  if (key->size() != 32 || sig->size() != 64) return fail(texts.bad_length);
  return DecodedSigner{std::move(*key), std::move(*sig)};
}

std::expected<void, std::string> verify_with(const DecodedSigner& signer, std::span<const std::uint8_t> transcript,
                                             const VerifyTexts& texts) {
  const ossl::Pkey pkey = ossl::ed25519_from_public(std::span<const std::uint8_t, 32>(signer.public_key.data(), 32));
  if (!pkey || !ossl::ed25519_verify(pkey.get(), std::span<const std::uint8_t, 64>(signer.signature.data(), 64),
                                     transcript)) {
    return fail(texts.failed);
  }
  return {};
}

constexpr VerifyTexts kSessionKeysTexts{"Invalid session_keys signature", "Invalid session_keys key or signature length",
                                        "session_keys signature verification failed"};
constexpr VerifyTexts kSessionKeysAckTexts{"Invalid session_keys_ack signature",
                                           "Invalid session_keys_ack key or signature length",
                                           "session_keys_ack signature verification failed"};

std::string encode_pkcs8(std::span<const std::uint8_t, 32> seed, std::span<const std::uint8_t, 32> public_key) {
  ossl::Secret<kPkcs8Size> document;
  auto* out = document.data();
  out = std::copy(kPkcs8Head.begin(), kPkcs8Head.end(), out);
  out = std::copy(seed.begin(), seed.end(), out);
  out = std::copy(kPkcs8PublicTag.begin(), kPkcs8PublicTag.end(), out);
  std::copy(public_key.begin(), public_key.end(), out);
  return base64_encode(document.bytes);
}

}  // namespace

DeviceIdentityKey::DeviceIdentityKey(std::span<const std::uint8_t, 32> seed, std::span<const std::uint8_t, 32> public_key) {
  std::memcpy(seed_, seed.data(), sizeof seed_);
  std::memcpy(public_key_, public_key.data(), sizeof public_key_);
}

DeviceIdentityKey::DeviceIdentityKey(const DeviceIdentityKey& other) : DeviceIdentityKey(other.seed(), other.public_key()) {}

DeviceIdentityKey& DeviceIdentityKey::operator=(const DeviceIdentityKey& other) {
  std::memmove(seed_, other.seed_, sizeof seed_);
  std::memmove(public_key_, other.public_key_, sizeof public_key_);
  return *this;
}

DeviceIdentityKey::~DeviceIdentityKey() { OPENSSL_cleanse(seed_, sizeof seed_); }

std::expected<std::string, std::string> generate_device_identity() {
  ossl::Secret<32> seed;
  if (!ossl::random_bytes(seed.bytes)) return fail("Could not create the device identity key");
  const ossl::Pkey key = ossl::ed25519_from_seed(seed.span());
  const auto public_key = ossl::raw_public_key(key.get());
  if (!public_key) return fail("Could not create the device identity key");
  return encode_pkcs8(seed.span(), *public_key);
}

std::expected<DeviceIdentityKey, std::string> load_device_identity(std::string_view encoded) {
  auto decoded = base64_decode(encoded);
  if (!decoded) return fail(kCorrupted);
  // The decoded document holds the seed: wipe it on every path out.
  struct Wipe {
    std::vector<std::uint8_t>& bytes;
    ~Wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  } wipe{*decoded};
  const auto& doc = *decoded;
  if (doc.size() != kPkcs8Size || !std::equal(kPkcs8Head.begin(), kPkcs8Head.end(), doc.begin()) ||
      !std::equal(kPkcs8PublicTag.begin(), kPkcs8PublicTag.end(), doc.begin() + 48)) {
    return fail(kCorrupted);
  }
  const std::span<const std::uint8_t, 32> seed(doc.data() + 16, 32);
  const std::span<const std::uint8_t, 32> stored_public(doc.data() + 51, 32);
  const ossl::Pkey key = ossl::ed25519_from_seed(seed);
  const auto derived = ossl::raw_public_key(key.get());
  if (!derived || !std::equal(derived->begin(), derived->end(), stored_public.begin())) return fail(kCorrupted);
  return DeviceIdentityKey(seed, stored_public);
}

std::expected<std::string, std::string> identity_public_key(std::string_view encoded) {
  const auto key = KAVLUD_TRY(load_device_identity(encoded));
  return base64_encode(key.public_key());
}

std::expected<EnsuredIdentity, std::string> ensure_device_identity(std::optional<std::string>& stored) {
  if (stored && !trim_white_space(*stored).empty()) {
    return EnsuredIdentity{KAVLUD_TRY(identity_public_key(*stored)), false};
  }
  std::string created = KAVLUD_TRY(generate_device_identity());
  std::string public_key = KAVLUD_TRY(identity_public_key(created));
  stored = std::move(created);
  return EnsuredIdentity{std::move(public_key), true};
}

std::expected<std::vector<std::uint8_t>, std::string> session_keys_transcript(
    std::string_view session_id, std::uint64_t epoch, std::string_view signer_device_id,
    std::string_view recipient_device_id, std::string_view signer_role, std::uint32_t key_version,
    std::span<const std::uint8_t> ephemeral_public_key) {
  if (ephemeral_public_key.size() != 32) return fail("Invalid ephemeral X25519 key length");
  for (auto field : {session_id, signer_device_id, recipient_device_id, signer_role}) {
    if (!text_fits(field)) return fail(kFieldTooLarge);
  }
  TranscriptWriter w(kSessionKeysLabel, 4 + session_id.size() + 8 + 4 + signer_device_id.size() + 4 +
                                            recipient_device_id.size() + 4 + signer_role.size() + 4 + 32);
  w.text(session_id);
  w.u64(epoch);
  w.text(signer_device_id);
  w.text(recipient_device_id);
  w.text(signer_role);
  w.u32(key_version);
  w.raw(ephemeral_public_key);
  return std::move(w).take();
}

std::expected<std::vector<std::uint8_t>, std::string> session_keys_ack_transcript(
    std::string_view session_id, std::uint64_t epoch, std::string_view signer_device_id,
    std::string_view recipient_device_id, std::string_view signer_role, std::uint32_t key_version,
    std::span<const std::uint8_t> sender_ephemeral_key, std::span<const std::uint8_t> acknowledged_ephemeral_key) {
  if (sender_ephemeral_key.size() != 32 || acknowledged_ephemeral_key.size() != 32) {
    return fail("Invalid acknowledgment X25519 key length");
  }
  for (auto field : {session_id, signer_device_id, recipient_device_id, signer_role}) {
    if (!text_fits(field)) return fail(kFieldTooLarge);
  }
  TranscriptWriter w(kSessionKeysAckLabel, 4 + session_id.size() + 8 + 4 + signer_device_id.size() + 4 +
                                               recipient_device_id.size() + 4 + signer_role.size() + 4 + 64);
  w.text(session_id);
  w.u64(epoch);
  w.text(signer_device_id);
  w.text(recipient_device_id);
  w.text(signer_role);
  w.u32(key_version);
  w.raw(sender_ephemeral_key);
  w.raw(acknowledged_ephemeral_key);
  return std::move(w).take();
}

std::expected<std::string, std::string> sign_session_keys(std::string_view private_key, std::string_view session_id,
                                                          std::uint64_t epoch, std::string_view signer_device_id,
                                                          std::string_view recipient_device_id,
                                                          std::string_view signer_role, std::uint32_t key_version,
                                                          std::string_view ephemeral_public_key) {
  const auto key = KAVLUD_TRY(load_device_identity(private_key));
  auto ephemeral = base64_decode(ephemeral_public_key);
  if (!ephemeral) return fail("Invalid ephemeral X25519 key");
  const auto transcript = KAVLUD_TRY(session_keys_transcript(session_id, epoch, signer_device_id, recipient_device_id,
                                                             signer_role, key_version, *ephemeral));
  return sign_with(key, transcript);
}

std::expected<void, std::string> verify_session_keys(std::string_view signer_public_key, std::string_view signature,
                                                     std::string_view session_id, std::uint64_t epoch,
                                                     std::string_view signer_device_id,
                                                     std::string_view recipient_device_id,
                                                     std::string_view signer_role, std::uint32_t key_version,
                                                     std::string_view ephemeral_public_key) {
  const auto signer = KAVLUD_TRY(decode_signer(signer_public_key, signature, kSessionKeysTexts));
  auto ephemeral = base64_decode(ephemeral_public_key);
  if (!ephemeral) return fail("Invalid ephemeral X25519 key");
  const auto transcript = KAVLUD_TRY(session_keys_transcript(session_id, epoch, signer_device_id, recipient_device_id,
                                                             signer_role, key_version, *ephemeral));
  return verify_with(signer, transcript, kSessionKeysTexts);
}

std::expected<std::string, std::string> sign_session_keys_ack(
    std::string_view private_key, std::string_view session_id, std::uint64_t epoch, std::string_view signer_device_id,
    std::string_view recipient_device_id, std::string_view signer_role, std::uint32_t key_version,
    std::string_view sender_ephemeral_key, std::string_view acknowledged_ephemeral_key) {
  auto sender = base64_decode(sender_ephemeral_key);
  if (!sender) return fail("Invalid acknowledgment sender X25519 key");
  auto acknowledged = base64_decode(acknowledged_ephemeral_key);
  if (!acknowledged) return fail("Invalid acknowledged X25519 key");
  const auto transcript = KAVLUD_TRY(session_keys_ack_transcript(
      session_id, epoch, signer_device_id, recipient_device_id, signer_role, key_version, *sender, *acknowledged));
  const auto key = KAVLUD_TRY(load_device_identity(private_key));
  return sign_with(key, transcript);
}

std::expected<void, std::string> verify_session_keys_ack(
    std::string_view signer_public_key, std::string_view signature, std::string_view session_id, std::uint64_t epoch,
    std::string_view signer_device_id, std::string_view recipient_device_id, std::string_view signer_role,
    std::uint32_t key_version, std::string_view sender_ephemeral_key, std::string_view acknowledged_ephemeral_key) {
  const auto signer = KAVLUD_TRY(decode_signer(signer_public_key, signature, kSessionKeysAckTexts));
  auto sender = base64_decode(sender_ephemeral_key);
  if (!sender) return fail("Invalid acknowledgment sender X25519 key");
  auto acknowledged = base64_decode(acknowledged_ephemeral_key);
  if (!acknowledged) return fail("Invalid acknowledged X25519 key");
  const auto transcript = KAVLUD_TRY(session_keys_ack_transcript(
      session_id, epoch, signer_device_id, recipient_device_id, signer_role, key_version, *sender, *acknowledged));
  return verify_with(signer, transcript, kSessionKeysAckTexts);
}

std::expected<RotationSignatures, std::string> sign_identity_rotation(std::string_view current_private_key,
                                                                      std::string_view next_private_key,
                                                                      std::string_view device_id,
                                                                      std::uint32_t current_version) {
  const auto current = KAVLUD_TRY(load_device_identity(current_private_key));
  const auto next = KAVLUD_TRY(load_device_identity(next_private_key));
  if (current_version == std::numeric_limits<std::uint32_t>::max()) return fail("Key version exhausted");
  if (current_version == 0) return fail("Invalid key rotation version");
  if (!text_fits(device_id)) return fail(kFieldTooLarge);
  TranscriptWriter w(kIdentityRotationLabel, 4 + device_id.size() + 4 + 4 + 32);
  w.text(device_id);
  w.u32(current_version);
  w.u32(current_version + 1);
  w.raw(next.public_key());
  const auto transcript = std::move(w).take();
  RotationSignatures out;
  out.new_public_key = base64_encode(next.public_key());
  out.old_key_signature = KAVLUD_TRY(sign_with(current, transcript));
  out.new_key_signature = KAVLUD_TRY(sign_with(next, transcript));
  return out;
}

std::expected<std::string, std::string> sign_recovery_challenge(std::string_view private_key,
                                                                std::string_view device_id, std::uint32_t key_version,
                                                                std::string_view challenge) {
  auto decoded = base64_decode(challenge);
  if (!decoded) return fail("Invalid recovery challenge");
  if (base64_encode(*decoded) != trim_white_space(challenge)) return fail("Recovery challenge has non-canonical base64");
  if (key_version == 0) return fail("Invalid recovery key version");
  if (decoded->size() != 32) return fail("Invalid recovery challenge length");
  if (!text_fits(device_id)) return fail(kFieldTooLarge);
  TranscriptWriter w(kTokenRecoveryLabel, 4 + device_id.size() + 4 + 32);
  w.text(device_id);
  w.u32(key_version);
  w.raw(*decoded);
  const auto transcript = std::move(w).take();
  const auto key = KAVLUD_TRY(load_device_identity(private_key));
  return sign_with(key, transcript);
}

}  // namespace kavlud::core
