#include "kavlud/core/crypto/relay_key_session.hpp"

#include <gtest/gtest.h>

#include "crypto_test_support.hpp"
#include "kavlud/core/crypto/base64.hpp"

namespace kavlud::core {
namespace {

using testing::Bytes;
using testing::open;
using testing::seal;

// RFC 7748 section 6.1.
const Bytes kAliceSecret = testing::from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
const Bytes kBobSecret = testing::from_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
const Bytes kShared = testing::from_hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

X25519Key key_of(const Bytes& b) {
  X25519Key k{};
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

// A peer key that is a valid point, made from a scalar.
std::string peer_key(std::uint8_t seed) { return base64_encode(testing::openssl_x25519_public(Bytes(32, seed))); }

// Installs a known local key pair, as ensure_local_ephemeral would draw one.
void set_local(RelayKeySession& s, const Bytes& secret) {
  s.local_ephemeral_secret.emplace(key_of(secret));
  s.local_ephemeral_public_key = key_of(testing::openssl_x25519_public(secret));
}

TEST(RelayKeySession, PeerKeyBeforeLocalKeyWaitsForIt) {
  RelayKeySession s("sess", false);
  EXPECT_EQ(s.accept_peer_ephemeral(peer_key(1)).value(), PeerKeyUpdate::First);
  EXPECT_TRUE(s.peer_ephemeral_public_key.has_value());
  EXPECT_FALSE(s.cipher);
  ASSERT_TRUE(s.ensure_local_ephemeral().has_value());
  EXPECT_TRUE(s.cipher);
  const auto cipher = s.cipher;
  ASSERT_TRUE(s.ensure_local_ephemeral().has_value());
  EXPECT_EQ(s.cipher, cipher);  // neither the key nor the cipher changes
  EXPECT_EQ(s.local_ephemeral_public().value(), base64_encode(*s.local_ephemeral_public_key));
}

TEST(RelayKeySession, RekeyOutcomeSequence) {
  const std::string a = peer_key(1), b = peer_key(2), c = peer_key(3);
  struct Step {
    std::string key;
    PeerKeyUpdate outcome;
    std::uint64_t epoch;
    std::size_t replaced;
    bool new_cipher;
  };
  const Step steps[] = {
      {a, PeerKeyUpdate::First, 0, 0, true},
      {a, PeerKeyUpdate::Same, 0, 0, false},
      {b, PeerKeyUpdate::Rekeyed, 1, 1, true},
      {b, PeerKeyUpdate::SameAsLastRekey, 1, 1, false},
      {a, PeerKeyUpdate::Stale, 1, 1, false},
      {c, PeerKeyUpdate::Rekeyed, 2, 2, true},
      {b, PeerKeyUpdate::Stale, 2, 2, false},
      {c, PeerKeyUpdate::SameAsLastRekey, 2, 2, false},
  };
  for (const bool target : {false, true}) {
    RelayKeySession s("sess", target);
    s.rekey_allowed = true;
    ASSERT_TRUE(s.ensure_local_ephemeral().has_value());
    s.set_sas_pairing_code("123456");
    std::shared_ptr<RelayCipher> previous;
    for (const auto& step : steps) {
      s.acknowledged = true;
      const auto outcome = s.accept_peer_ephemeral(step.key);
      ASSERT_TRUE(outcome.has_value());
      EXPECT_EQ(*outcome, step.outcome) << step.key;
      EXPECT_EQ(s.epoch, step.epoch);
      EXPECT_EQ(s.replaced_peer_keys.size(), step.replaced);
      ASSERT_TRUE(s.cipher);
      EXPECT_EQ(s.cipher != previous, step.new_cipher);
      EXPECT_TRUE(s.sas.has_value());
      EXPECT_EQ(s.acknowledged, step.outcome != PeerKeyUpdate::Rekeyed);
      // Only the initiator announces the new epoch to its peer.
      if (target) {
        EXPECT_FALSE(s.pending_epoch_announcement.has_value());
      } else if (step.epoch > 0) {
        EXPECT_EQ(s.pending_epoch_announcement, step.epoch);
      }
      previous = s.cipher;
    }
    EXPECT_EQ(base64_encode(s.replaced_peer_keys[0]), a);
    EXPECT_EQ(base64_encode(s.replaced_peer_keys[1]), b);
    EXPECT_EQ(base64_encode(*s.last_rekey_key), c);
  }
}

TEST(RelayKeySession, RefusedRekeyChangesNothing) {
  RelayKeySession s("sess", true);
  ASSERT_TRUE(s.ensure_local_ephemeral().has_value());
  s.set_sas_pairing_code("42");
  ASSERT_EQ(s.accept_peer_ephemeral(peer_key(1)).value(), PeerKeyUpdate::First);
  const auto cipher = s.cipher;
  const auto sas = s.sas;
  const auto peer = s.peer_ephemeral_public_key;
  EXPECT_EQ(s.accept_peer_ephemeral(peer_key(2)).value(), PeerKeyUpdate::RekeyRefused);
  EXPECT_EQ(s.cipher, cipher);
  EXPECT_EQ(s.sas, sas);
  EXPECT_EQ(s.peer_ephemeral_public_key, peer);
  EXPECT_EQ(s.epoch, 0U);
  EXPECT_TRUE(s.replaced_peer_keys.empty());
}

TEST(RelayKeySession, EpochSaturates) {
  RelayKeySession s("sess", false);
  s.rekey_allowed = true;
  ASSERT_EQ(s.accept_peer_ephemeral(peer_key(1)).value(), PeerKeyUpdate::First);
  s.epoch = ~std::uint64_t{0};
  EXPECT_EQ(s.accept_peer_ephemeral(peer_key(2)).value(), PeerKeyUpdate::Rekeyed);
  EXPECT_EQ(s.epoch, ~std::uint64_t{0});
}

TEST(RelayKeySession, RefusesBadPeerKeys) {
  // Low-order points of Curve25519 (u = 0, 1 and a point of order 8) give
  // an all-zero shared secret.
  const Bytes order8 = testing::from_hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800");
  Bytes one(32, 0);
  one[0] = 1;
  const std::pair<std::string, std::string> cases[] = {
      {base64_encode(Bytes(31, 7)), "invalid ephemeral_pub length: expected 32, got 31"},
      {base64_encode(Bytes(33, 7)), "invalid ephemeral_pub length: expected 32, got 33"},
      {"abc", "invalid ephemeral_pub base64: invalid length"},
      {base64_encode(Bytes(32, 0)), "invalid ephemeral_pub: non-contributory key"},
      {base64_encode(one), "invalid ephemeral_pub: non-contributory key"},
      {base64_encode(order8), "invalid ephemeral_pub: non-contributory key"},
  };
  RelayKeySession s("sess", false);
  ASSERT_TRUE(s.ensure_local_ephemeral().has_value());
  for (const auto& [key, error] : cases) {
    const auto result = s.accept_peer_ephemeral(key);
    ASSERT_FALSE(result.has_value()) << error;
    EXPECT_EQ(result.error(), error);
  }
  EXPECT_FALSE(s.peer_ephemeral_public_key.has_value());
  EXPECT_FALSE(s.cipher);
}

TEST(RelayKeySession, DerivesDirectionalKeysFromTheSharedSecret) {
  RelayKeySession initiator("sess-9", false);
  RelayKeySession target("sess-9", true);
  set_local(initiator, kAliceSecret);
  set_local(target, kBobSecret);
  ASSERT_EQ(initiator.accept_peer_ephemeral(base64_encode(*target.local_ephemeral_public_key)).value(),
            PeerKeyUpdate::First);
  ASSERT_EQ(target.accept_peer_ephemeral(base64_encode(*initiator.local_ephemeral_public_key)).value(),
            PeerKeyUpdate::First);
  ASSERT_TRUE(initiator.cipher && target.cipher);

  const Bytes to_target = seal(*initiator.cipher, testing::bytes_of("down"));
  const Bytes to_initiator = seal(*target.cipher, testing::bytes_of("up"));
  EXPECT_EQ(open(*target.cipher, to_target).value(), testing::bytes_of("down"));
  EXPECT_EQ(open(*initiator.cipher, to_initiator).value(), testing::bytes_of("up"));

  // The initiator sends with the first half of HKDF(salt = session id,
  // shared secret, info label) and the target with the second half.
  const Bytes okm = testing::openssl_hkdf(testing::bytes_of("sess-9"), kShared, testing::bytes_of(kRelayKeyInfo), 64);
  const Bytes body(to_target.begin() + 16, to_target.end());
  EXPECT_EQ(body, testing::openssl_chacha_seal(Bytes(okm.begin(), okm.begin() + 32), Bytes(12, 0),
                                               testing::bytes_of("down")));
  const Bytes up_body(to_initiator.begin() + 16, to_initiator.end());
  EXPECT_EQ(up_body, testing::openssl_chacha_seal(Bytes(okm.begin() + 32, okm.end()), Bytes(12, 0),
                                                  testing::bytes_of("up")));
}

TEST(RelayKeySession, SasNeedsThePairingCodeAndMatchesOnBothSides) {
  RelayKeySession initiator("sess-9", false);
  RelayKeySession target("sess-9", true);
  ASSERT_TRUE(initiator.ensure_local_ephemeral().has_value());
  ASSERT_TRUE(target.ensure_local_ephemeral().has_value());
  ASSERT_TRUE(initiator.accept_peer_ephemeral(target.local_ephemeral_public().value()).has_value());
  ASSERT_TRUE(target.accept_peer_ephemeral(initiator.local_ephemeral_public().value()).has_value());
  EXPECT_TRUE(initiator.cipher);
  EXPECT_FALSE(initiator.sas.has_value());

  initiator.set_sas_pairing_code("824613");
  target.set_sas_pairing_code("824613");
  ASSERT_TRUE(initiator.sas.has_value());
  EXPECT_EQ(initiator.sas->size(), 4U);
  EXPECT_EQ(initiator.sas, target.sas);

  target.set_sas_pairing_code("824614");
  EXPECT_TRUE(target.sas.has_value());
  initiator.set_sas_pairing_code(std::nullopt);
  EXPECT_FALSE(initiator.sas.has_value());
}

TEST(RelayKeySession, SasDerivationAndPadding) {
  const X25519Key alice_public = key_of(testing::openssl_x25519_public(kAliceSecret));
  const X25519Key bob_public = key_of(testing::openssl_x25519_public(kBobSecret));
  const X25519Key shared = key_of(kShared);
  // Independent computation: HKDF over the shared secret and both public
  // keys in byte order (Bob's key 0xde.. sorts after Alice's 0x85..).
  ASSERT_LT(alice_public, bob_public);
  const auto expected = [&](std::string_view session, std::string_view code) {
    Bytes ikm(kShared);
    testing::append(ikm, alice_public);
    testing::append(ikm, bob_public);
    Bytes salt = testing::bytes_of(kSasSaltLabel);
    testing::append(salt, ":");
    testing::append(salt, session);
    testing::append(salt, ":");
    testing::append(salt, code);
    const Bytes okm = testing::openssl_hkdf(salt, ikm, testing::bytes_of(kSasInfo), 32);
    const std::uint32_t v =
        ((std::uint32_t{okm[0]} << 24) | (std::uint32_t{okm[1]} << 16) | (std::uint32_t{okm[2]} << 8) | okm[3]) %
        10000U;
    return v;
  };
  bool padded = false;
  for (int i = 0; i < 400 && !padded; ++i) {
    const std::string session = "s" + std::to_string(i);
    const auto sas = derive_sas_code(session, "0042", alice_public, bob_public, shared);
    ASSERT_TRUE(sas.has_value());
    ASSERT_EQ(sas->size(), 4U);
    EXPECT_EQ(*sas, derive_sas_code(session, "0042", bob_public, alice_public, shared));
    const std::uint32_t v = expected(session, "0042");
    EXPECT_EQ(std::stoul(*sas), v);
    if (v < 1000) {
      padded = true;
      EXPECT_EQ((*sas)[0], '0');
    }
  }
  EXPECT_TRUE(padded);
}

TEST(RelayKeySession, VerifiesAcknowledgements) {
  RelayKeySession s("sess", false);
  EXPECT_EQ(s.verify_ephemeral_ack("%", peer_key(1)).error(), "invalid acknowledged ephemeral_pub base64: invalid length");
  EXPECT_EQ(s.verify_ephemeral_ack(peer_key(1), peer_key(1)).error(), "local ephemeral key is not initialized");
  const std::string local = s.local_ephemeral_public().value();
  EXPECT_EQ(s.verify_ephemeral_ack(local, "%").error(), "invalid ACK sender ephemeral_pub base64: invalid length");
  EXPECT_EQ(s.verify_ephemeral_ack(local, peer_key(1)).error(), "peer ephemeral key is not initialized");

  s.rekey_allowed = true;
  ASSERT_TRUE(s.accept_peer_ephemeral(peer_key(1)).has_value());
  ASSERT_EQ(s.accept_peer_ephemeral(peer_key(2)).value(), PeerKeyUpdate::Rekeyed);
  EXPECT_FALSE(s.verify_ephemeral_ack(peer_key(9), peer_key(2)).value());  // not our key
  EXPECT_FALSE(s.verify_ephemeral_ack(local, peer_key(1)).value());         // replaced peer key
  EXPECT_FALSE(s.verify_ephemeral_ack(local, base64_encode(Bytes(31, 1))).value());
  EXPECT_FALSE(s.acknowledged);
  EXPECT_TRUE(s.verify_ephemeral_ack(" " + local + "\n", peer_key(2)).value());
  EXPECT_TRUE(s.acknowledged);

  // After a reset the old local key no longer counts.
  s.reset_session_crypto("next", false);
  ASSERT_TRUE(s.ensure_local_ephemeral().has_value());
  ASSERT_TRUE(s.accept_peer_ephemeral(peer_key(2)).has_value());
  EXPECT_FALSE(s.verify_ephemeral_ack(local, peer_key(2)).value());
}

TEST(RelayKeySession, ResetKeepsHandedOutCiphersWorking) {
  RelayKeySession initiator("sess", false);
  RelayKeySession target("sess", true);
  ASSERT_TRUE(initiator.accept_peer_ephemeral(target.local_ephemeral_public().value()).has_value());
  ASSERT_TRUE(target.accept_peer_ephemeral(initiator.local_ephemeral_public().value()).has_value());
  initiator.set_sas_pairing_code("1");
  initiator.session_keys_sent = true;
  initiator.acknowledged = true;
  initiator.rekey_allowed = true;
  initiator.pending_epoch_announcement = 3;
  const auto held = initiator.cipher;

  initiator.reset_session_crypto("other", true);
  EXPECT_EQ(initiator.session_id, "other");
  EXPECT_TRUE(initiator.role_is_target);
  EXPECT_FALSE(initiator.cipher || initiator.sas || initiator.pairing_code || initiator.local_ephemeral_secret ||
               initiator.local_ephemeral_public_key || initiator.peer_ephemeral_public_key ||
               initiator.pending_epoch_announcement || initiator.last_rekey_key);
  EXPECT_FALSE(initiator.session_keys_sent || initiator.acknowledged || initiator.rekey_allowed);
  EXPECT_EQ(initiator.epoch, 0U);

  EXPECT_EQ(open(*target.cipher, encrypt_relay_frame(*held, testing::bytes_of("still"))).value(),
            testing::bytes_of("still"));
  EXPECT_TRUE(decrypt_relay_frame(*held, encrypt_relay_frame(*target.cipher, {})).has_value());
}

}  // namespace
}  // namespace kavlud::core
