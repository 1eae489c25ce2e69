#include "kavlud/core/crypto/identity.hpp"

#include <functional>

#include <sys/mman.h>

#include <gtest/gtest.h>

#include "crypto_test_support.hpp"
#include "kavlud/core/crypto/base64.hpp"

namespace kavlud::core {
namespace {

using testing::append;
using testing::append_text;
using testing::append_u32;
using testing::append_u64;
using testing::Bytes;
using testing::from_hex;

// RFC 8032 test 1.
const Bytes kSeed = from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
const Bytes kPublic = from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");

Bytes pkcs8(const Bytes& seed, const Bytes& public_key) {
  Bytes doc = from_hex("3051020101300506032b657004220420");
  append(doc, seed);
  append(doc, from_hex("812100"));
  append(doc, public_key);
  return doc;
}

std::string encoded_key() { return base64_encode(pkcs8(kSeed, kPublic)); }

std::string b64(const Bytes& b) { return base64_encode(b); }

const Bytes kEphemeral(32, 0x11);
const Bytes kOtherEphemeral(32, 0x22);

TEST(DeviceIdentity, GeneratedKeyIsPkcs8V2WithItsPublicKey) {
  const auto encoded = generate_device_identity();
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(encoded->size(), 112U);
  const auto doc = base64_decode(*encoded);
  ASSERT_TRUE(doc.has_value());
  ASSERT_EQ(doc->size(), 83U);
  EXPECT_EQ(Bytes(doc->begin(), doc->begin() + 16), from_hex("3051020101300506032b657004220420"));
  EXPECT_EQ(Bytes(doc->begin() + 48, doc->begin() + 51), from_hex("812100"));

  const auto key = load_device_identity(*encoded);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(Bytes(doc->begin() + 51, doc->end()), Bytes(key->public_key().begin(), key->public_key().end()));
  const auto public_key = identity_public_key(*encoded);
  ASSERT_TRUE(public_key.has_value());
  EXPECT_EQ(public_key->size(), 44U);
  EXPECT_NE(*generate_device_identity(), *encoded);
}

TEST(DeviceIdentity, LoadsKnownSeedAndDerivesItsPublicKey) {
  const auto key = load_device_identity(" \n" + encoded_key() + "\r\n\t");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(Bytes(key->seed().begin(), key->seed().end()), kSeed);
  EXPECT_EQ(identity_public_key(encoded_key()).value(), b64(kPublic));
}

TEST(DeviceIdentity, RejectsCorruptedDocuments) {
  Bytes wrong_public = kPublic;
  wrong_public[5] ^= 1;
  const std::string good = encoded_key();
  Bytes v1 = from_hex("302e020100300506032b657004220420");
  append(v1, kSeed);
  Bytes trailing = pkcs8(kSeed, kPublic);
  trailing.push_back(0);
  Bytes wrong_oid = pkcs8(kSeed, kPublic);
  wrong_oid[11] = 0x71;  // X448's neighbour OID
  const std::pair<const char*, std::string> cases[] = {
      {"public key of another seed", b64(pkcs8(kSeed, wrong_public))},
      {"version 1 without public key", b64(v1)},
      {"trailing byte", b64(trailing)},
      {"other algorithm", b64(wrong_oid)},
      {"line break inside", good.substr(0, 40) + "\n" + good.substr(40)},
      {"not base64", "not a key"},
      {"truncated", good.substr(0, 108)},
      {"empty", ""},
  };
  for (const auto& [name, text] : cases) {
    const auto key = load_device_identity(text);
    ASSERT_FALSE(key.has_value()) << name;
    EXPECT_EQ(key.error(), "The device identity key is corrupted") << name;
  }
}

TEST(DeviceIdentity, EnsureCreatesOnlyWhenAbsentOrBlank) {
  for (std::optional<std::string> stored : {std::optional<std::string>{}, std::optional<std::string>{""},
                                            std::optional<std::string>{" \n\t \r\n"}}) {
    const auto ensured = ensure_device_identity(stored);
    ASSERT_TRUE(ensured.has_value());
    EXPECT_TRUE(ensured->created);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->size(), 112U);
    EXPECT_EQ(identity_public_key(*stored).value(), ensured->public_key);
  }

  std::optional<std::string> existing = encoded_key();
  const auto ensured = ensure_device_identity(existing);
  ASSERT_TRUE(ensured.has_value());
  EXPECT_FALSE(ensured->created);
  EXPECT_EQ(ensured->public_key, b64(kPublic));
  EXPECT_EQ(*existing, encoded_key());

  std::optional<std::string> corrupted = std::string("AAAA");
  const auto refused = ensure_device_identity(corrupted);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "The device identity key is corrupted");
  EXPECT_EQ(*corrupted, "AAAA");
}

Bytes expected_session_keys(std::string_view label, std::string_view session, std::uint64_t epoch,
                            std::string_view signer, std::string_view recipient, std::string_view role,
                            std::uint32_t version) {
  Bytes t;
  append(t, label);
  t.push_back(0);
  append_text(t, session);
  append_u64(t, epoch);
  append_text(t, signer);
  append_text(t, recipient);
  append_text(t, role);
  append_u32(t, version);
  return t;
}

TEST(SessionKeysTranscript, ByteLayout) {
  const auto t = session_keys_transcript("sess-1", 0x0102030405060708ULL, "111222333", "444555666", "initiator", 7,
                                         kEphemeral);
  ASSERT_TRUE(t.has_value());
  Bytes expected =
      expected_session_keys(kSessionKeysLabel, "sess-1", 0x0102030405060708ULL, "111222333", "444555666", "initiator", 7);
  append(expected, kEphemeral);
  EXPECT_EQ(*t, expected);
  EXPECT_EQ(t->size(), 82U + 6 + 9 + 9 + 9);
  EXPECT_EQ((*t)[21], 0);
  EXPECT_EQ(Bytes(t->begin() + 22, t->begin() + 26), from_hex("00000006"));

  const auto empty = session_keys_transcript("", 0, "", "", "", 0, kEphemeral);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size(), 82U);
  EXPECT_EQ(Bytes(empty->begin() + 22, empty->begin() + 26), from_hex("00000000"));
}

TEST(SessionKeysTranscript, AckByteLayoutPutsSenderKeyFirst) {
  const auto t = session_keys_ack_transcript("s", 3, "a", "bb", "target", 9, kEphemeral, kOtherEphemeral);
  ASSERT_TRUE(t.has_value());
  Bytes expected = expected_session_keys(kSessionKeysAckLabel, "s", 3, "a", "bb", "target", 9);
  append(expected, kEphemeral);
  append(expected, kOtherEphemeral);
  EXPECT_EQ(*t, expected);
  EXPECT_EQ(t->size(), 118U + 1 + 1 + 2 + 6);
  EXPECT_EQ((*t)[25], 0);
  EXPECT_EQ(Bytes(t->begin() + 26, t->begin() + 30), from_hex("00000001"));
  EXPECT_NE(*t, session_keys_ack_transcript("s", 3, "a", "bb", "target", 9, kOtherEphemeral, kEphemeral).value());
}

TEST(SessionKeysTranscript, RefusesWrongKeyLengths) {
  const Bytes short_key(31, 1);
  EXPECT_EQ(session_keys_transcript("s", 0, "a", "b", "initiator", 1, short_key).error(),
            "Invalid ephemeral X25519 key length");
  EXPECT_EQ(session_keys_ack_transcript("s", 0, "a", "b", "initiator", 1, short_key, kEphemeral).error(),
            "Invalid acknowledgment X25519 key length");
  EXPECT_EQ(session_keys_ack_transcript("s", 0, "a", "b", "initiator", 1, kEphemeral, Bytes(33, 1)).error(),
            "Invalid acknowledgment X25519 key length");
}

// A text of exactly 2^32 bytes, reserved but never touched, so the length
// checks can be seen to run before anything is read or copied.
class HugeText {
 public:
  HugeText() {
    void* p = mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p != MAP_FAILED) data_ = static_cast<const char*>(p);
  }
  HugeText(const HugeText&) = delete;
  HugeText& operator=(const HugeText&) = delete;
  ~HugeText() {
    if (data_ != nullptr) munmap(const_cast<char*>(data_), kSize);
  }
  [[nodiscard]] bool ok() const { return data_ != nullptr; }
  [[nodiscard]] std::string_view view() const { return {data_, kSize}; }

 private:
  static constexpr std::size_t kSize = std::size_t{1} << 32;
  const char* data_ = nullptr;
};

TEST(SessionKeysTranscript, RefusesTextFieldsOf4GiB) {
  const HugeText huge;
  if (!huge.ok()) GTEST_SKIP() << "cannot reserve 4 GiB of address space";
  const std::string_view big = huge.view();
  const std::string_view too_large = "The identity transcript field is too large";
  EXPECT_EQ(session_keys_transcript(big, 0, "a", "b", "initiator", 1, kEphemeral).error(), too_large);
  EXPECT_EQ(session_keys_transcript("s", 0, "a", "b", big, 1, kEphemeral).error(), too_large);
  EXPECT_EQ(session_keys_ack_transcript("s", 0, "a", big, "target", 1, kEphemeral, kOtherEphemeral).error(), too_large);
  // The key length is checked before the texts.
  EXPECT_EQ(session_keys_transcript(big, 0, "a", "b", "initiator", 1, Bytes(3, 0)).error(),
            "Invalid ephemeral X25519 key length");
  EXPECT_EQ(sign_identity_rotation(encoded_key(), encoded_key(), big, 1).error(), too_large);
  EXPECT_EQ(sign_recovery_challenge(encoded_key(), big, 1, b64(Bytes(32, 1))).error(), too_large);
  EXPECT_EQ(verify_session_keys(b64(kPublic), b64(Bytes(64, 0)), "s", 0, big, "b", "initiator", 1, b64(kEphemeral))
                .error(),
            too_large);
}

// The values a verifier passes, so single fields can be changed per case.
struct SessionKeysFields {
  std::string session = "8c2f-session";
  std::uint64_t epoch = 2;
  std::string signer = "123456789";
  std::string recipient = "987654321";
  std::string role = "initiator";
  std::uint32_t version = 4;
  std::string ephemeral = b64(kEphemeral);
  std::string acknowledged = b64(kOtherEphemeral);
};

std::string sign_fields(const SessionKeysFields& f) {
  return sign_session_keys(encoded_key(), f.session, f.epoch, f.signer, f.recipient, f.role, f.version, f.ephemeral)
      .value();
}

std::expected<void, std::string> verify_fields(const std::string& signature, const SessionKeysFields& f,
                                               const std::string& public_key = b64(kPublic)) {
  return verify_session_keys(public_key, signature, f.session, f.epoch, f.signer, f.recipient, f.role, f.version,
                             f.ephemeral);
}

const std::pair<const char*, std::function<void(SessionKeysFields&)>> kFieldChanges[] = {
    {"session id", [](SessionKeysFields& f) { f.session.back() ^= 1; }},
    {"epoch", [](SessionKeysFields& f) { f.epoch += 1; }},
    {"signer", [](SessionKeysFields& f) { f.signer[0] ^= 1; }},
    {"recipient", [](SessionKeysFields& f) { f.recipient[8] ^= 1; }},
    {"role", [](SessionKeysFields& f) { f.role = "target"; }},
    {"parallel role", [](SessionKeysFields& f) { f.role += kParallelTransportRoleSuffix; }},
    {"version", [](SessionKeysFields& f) { f.version += 1; }},
    {"ephemeral", [](SessionKeysFields& f) { f.ephemeral = b64(kOtherEphemeral); }},
    {"signer and recipient swapped", [](SessionKeysFields& f) { std::swap(f.signer, f.recipient); }},
};

TEST(SessionKeysSignature, VerifiesOnlyWithTheSignedFields) {
  const SessionKeysFields fields;
  const std::string signature = sign_fields(fields);
  EXPECT_EQ(signature.size(), 88U);
  EXPECT_TRUE(verify_fields(signature, fields).has_value());
  // Verification is independent of this library.
  Bytes transcript = expected_session_keys(kSessionKeysLabel, fields.session, fields.epoch, fields.signer,
                                           fields.recipient, fields.role, fields.version);
  append(transcript, kEphemeral);
  EXPECT_TRUE(testing::openssl_ed25519_verify(kPublic, base64_decode(signature).value(), transcript));

  for (const auto& [name, change] : kFieldChanges) {
    SessionKeysFields changed = fields;
    change(changed);
    const auto result = verify_fields(signature, changed);
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_EQ(result.error(), "session_keys signature verification failed") << name;
  }
  const auto other_key = identity_public_key(generate_device_identity().value()).value();
  EXPECT_EQ(verify_fields(signature, fields, other_key).error(), "session_keys signature verification failed");
}

TEST(SessionKeysSignature, ErrorTexts) {
  const SessionKeysFields fields;
  const std::string signature = sign_fields(fields);
  const std::string sig63 = b64(Bytes(63, 1));
  struct Case {
    const char* name;
    std::string public_key;
    std::string signature;
    std::string ephemeral;
    std::string_view error;
  };
  const Case cases[] = {
      {"public key not base64", "%%%%", signature, fields.ephemeral, "Invalid device public key"},
      {"signature not base64", b64(kPublic), "abc", fields.ephemeral, "Invalid session_keys signature"},
      {"63-byte signature", b64(kPublic), sig63, fields.ephemeral, "Invalid session_keys key or signature length"},
      {"31-byte public key", b64(Bytes(31, 1)), signature, fields.ephemeral,
       "Invalid session_keys key or signature length"},
      {"ephemeral not base64", b64(kPublic), signature, "Zg", "Invalid ephemeral X25519 key"},
      {"ephemeral of 31 bytes", b64(kPublic), signature, b64(Bytes(31, 1)), "Invalid ephemeral X25519 key length"},
  };
  for (const auto& c : cases) {
    SessionKeysFields f = fields;
    f.ephemeral = c.ephemeral;
    const auto result = verify_fields(c.signature, f, c.public_key);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }

  EXPECT_EQ(sign_session_keys("bad", "s", 0, "a", "b", "initiator", 1, "%%").error(),
            "The device identity key is corrupted");  // the key is loaded first
  EXPECT_EQ(sign_session_keys(encoded_key(), "s", 0, "a", "b", "initiator", 1, "%%").error(),
            "Invalid ephemeral X25519 key");
  EXPECT_EQ(sign_session_keys(encoded_key(), "s", 0, "a", "b", "initiator", 1, b64(Bytes(33, 0))).error(),
            "Invalid ephemeral X25519 key length");
}

std::expected<void, std::string> verify_ack_fields(const std::string& signature, const SessionKeysFields& f,
                                                   const std::string& public_key = b64(kPublic)) {
  return verify_session_keys_ack(public_key, signature, f.session, f.epoch, f.signer, f.recipient, f.role, f.version,
                                 f.ephemeral, f.acknowledged);
}

TEST(SessionKeysAckSignature, VerifiesOnlyWithTheSignedFields) {
  const SessionKeysFields fields;
  const auto signature = sign_session_keys_ack(encoded_key(), fields.session, fields.epoch, fields.signer,
                                               fields.recipient, fields.role, fields.version, fields.ephemeral,
                                               fields.acknowledged);
  ASSERT_TRUE(signature.has_value());
  EXPECT_TRUE(verify_ack_fields(*signature, fields).has_value());

  SessionKeysFields swapped = fields;
  std::swap(swapped.ephemeral, swapped.acknowledged);
  EXPECT_EQ(verify_ack_fields(*signature, swapped).error(), "session_keys_ack signature verification failed");
  for (const auto& [name, change] : kFieldChanges) {
    SessionKeysFields changed = fields;
    change(changed);
    const auto result = verify_ack_fields(*signature, changed);
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_EQ(result.error(), "session_keys_ack signature verification failed") << name;
  }
  // A session_keys signature never passes as an acknowledgement.
  EXPECT_FALSE(verify_ack_fields(sign_fields(fields), fields).has_value());
}

TEST(SessionKeysAckSignature, ErrorTexts) {
  const SessionKeysFields fields;
  const std::string signature = sign_session_keys_ack(encoded_key(), fields.session, fields.epoch, fields.signer,
                                                      fields.recipient, fields.role, fields.version, fields.ephemeral,
                                                      fields.acknowledged)
                                    .value();
  struct Case {
    const char* name;
    std::string public_key;
    std::string signature;
    std::string sender;
    std::string acknowledged;
    std::string_view error;
  };
  const std::string k = fields.ephemeral;
  const std::string a = fields.acknowledged;
  const Case cases[] = {
      {"public key not base64", "@", signature, k, a, "Invalid device public key"},
      {"signature not base64", b64(kPublic), "A", k, a, "Invalid session_keys_ack signature"},
      {"63-byte signature", b64(kPublic), b64(Bytes(63, 0)), k, a, "Invalid session_keys_ack key or signature length"},
      {"33-byte public key", b64(Bytes(33, 0)), signature, k, a, "Invalid session_keys_ack key or signature length"},
      {"sender not base64", b64(kPublic), signature, "x", a, "Invalid acknowledgment sender X25519 key"},
      {"acknowledged not base64", b64(kPublic), signature, k, "x", "Invalid acknowledged X25519 key"},
      {"sender of 31 bytes", b64(kPublic), signature, b64(Bytes(31, 0)), a, "Invalid acknowledgment X25519 key length"},
      {"acknowledged of 31 bytes", b64(kPublic), signature, k, b64(Bytes(31, 0)),
       "Invalid acknowledgment X25519 key length"},
  };
  for (const auto& c : cases) {
    SessionKeysFields f = fields;
    f.ephemeral = c.sender;
    f.acknowledged = c.acknowledged;
    const auto result = verify_ack_fields(c.signature, f, c.public_key);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }

  // Signing checks the keys before it loads the identity key.
  EXPECT_EQ(sign_session_keys_ack("bad", "s", 0, "a", "b", "target", 1, "x", a).error(),
            "Invalid acknowledgment sender X25519 key");
  EXPECT_EQ(sign_session_keys_ack("bad", "s", 0, "a", "b", "target", 1, k, "x").error(),
            "Invalid acknowledged X25519 key");
  EXPECT_EQ(sign_session_keys_ack("bad", "s", 0, "a", "b", "target", 1, k, b64(Bytes(1, 0))).error(),
            "Invalid acknowledgment X25519 key length");
  EXPECT_EQ(sign_session_keys_ack("bad", "s", 0, "a", "b", "target", 1, k, a).error(),
            "The device identity key is corrupted");
}

TEST(IdentityRotation, BothKeysSignTheRotationTranscript) {
  const std::string next = generate_device_identity().value();
  const auto next_public = base64_decode(identity_public_key(next).value()).value();
  const auto signatures = sign_identity_rotation(encoded_key(), next, "123456789", 1);
  ASSERT_TRUE(signatures.has_value());
  EXPECT_EQ(signatures->new_public_key, b64(next_public));

  Bytes transcript;
  append(transcript, kIdentityRotationLabel);
  transcript.push_back(0);
  append_text(transcript, "123456789");
  append_u32(transcript, 1);
  append_u32(transcript, 2);
  append(transcript, next_public);
  EXPECT_EQ(transcript.size(), 79U + 9);
  EXPECT_TRUE(testing::openssl_ed25519_verify(kPublic, base64_decode(signatures->old_key_signature).value(), transcript));
  EXPECT_TRUE(
      testing::openssl_ed25519_verify(next_public, base64_decode(signatures->new_key_signature).value(), transcript));
}

TEST(IdentityRotation, ErrorTexts) {
  const std::string next = generate_device_identity().value();
  EXPECT_EQ(sign_identity_rotation(encoded_key(), next, "d", 4294967295U).error(), "Key version exhausted");
  EXPECT_EQ(sign_identity_rotation(encoded_key(), next, "d", 0).error(), "Invalid key rotation version");
  EXPECT_EQ(sign_identity_rotation("x", next, "d", 1).error(), "The device identity key is corrupted");
  EXPECT_EQ(sign_identity_rotation(encoded_key(), "x", "d", 0).error(), "The device identity key is corrupted");
}

TEST(RecoveryChallenge, SignsTheRecoveryTranscript) {
  const Bytes challenge = from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const std::string text = b64(challenge);
  ASSERT_EQ(text.size(), 44U);
  const auto signature = sign_recovery_challenge(encoded_key(), "dev-7", 3, " " + text + "\n");
  ASSERT_TRUE(signature.has_value());
  Bytes transcript;
  append(transcript, kTokenRecoveryLabel);
  transcript.push_back(0);
  append_text(transcript, "dev-7");
  append_u32(transcript, 3);
  append(transcript, challenge);
  EXPECT_EQ(transcript.size(), 81U + 5);
  EXPECT_TRUE(testing::openssl_ed25519_verify(kPublic, base64_decode(*signature).value(), transcript));
}

TEST(RecoveryChallenge, ErrorTextsInOrder) {
  const std::string good = b64(Bytes(32, 7));
  std::string unpadded = good;
  unpadded.pop_back();
  const std::string short_challenge = b64(Bytes(31, 7));
  struct Case {
    const char* name;
    std::string key;
    std::uint32_t version;
    std::string challenge;
    std::string_view error;
  };
  const Case cases[] = {
      {"unpadded", encoded_key(), 1, unpadded, "Invalid recovery challenge"},
      {"bad key is checked last", "x", 0, "%%%%", "Invalid recovery challenge"},
      {"version 0 before length", encoded_key(), 0, short_challenge, "Invalid recovery key version"},
      {"31 bytes", encoded_key(), 1, short_challenge, "Invalid recovery challenge length"},
      {"corrupted key", "x", 1, good, "The device identity key is corrupted"},
  };
  for (const auto& c : cases) {
    const auto result = sign_recovery_challenge(c.key, "dev", c.version, c.challenge);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace kavlud::core
