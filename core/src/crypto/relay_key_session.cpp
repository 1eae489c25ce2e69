#include "kavlud/core/crypto/relay_key_session.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "kavlud/core/crypto/base64.hpp"
#include "kavlud/core/result.hpp"
#include "failure.hpp"
#include "openssl.hpp"

namespace kavlud::core {
namespace {

using detail::fail;

// Trims, decodes and checks the length of an ephemeral key; errors are the
// caller's texts with the decoder's description or the length.
std::expected<X25519Key, std::string> decode_key(std::string_view text, std::string_view base64_error) {
  auto decoded = base64_decode(text);
  if (!decoded) return fail(std::string(base64_error) + decoded.error());
  if (decoded->size() != 32) {
    return fail("invalid ephemeral_pub length: expected 32, got " + std::to_string(decoded->size()));
  }
  X25519Key key{};
  std::copy(decoded->begin(), decoded->end(), key.begin());
  return key;
}

// X25519 of the all-zero scalar (2^254 once clamped) with `key` is zero
// exactly for the low-order points, whose shared secret an attacker knows.
bool contributory(const X25519Key& key) {
  const X25519Key zero_scalar{};
  ossl::Secret<32> out;
  if (!ossl::x25519(zero_scalar, key, out.bytes)) return false;  // OpenSSL refuses an all-zero result
  return std::any_of(out.bytes.begin(), out.bytes.end(), [](std::uint8_t b) { return b != 0; });
}

}  // namespace

EphemeralSecret::~EphemeralSecret() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

RelayKeySession::RelayKeySession(std::string id, bool target) : session_id(std::move(id)), role_is_target(target) {}

void RelayKeySession::reset_session_crypto(std::string new_session_id, bool target) {
  local_ephemeral_secret.reset();  // the destructor wipes it
  *this = RelayKeySession(std::move(new_session_id), target);
}

std::expected<void, std::string> RelayKeySession::ensure_local_ephemeral() {
  if (!local_ephemeral_secret) {
    ossl::Secret<32> scalar;
    // A failing random source must never leave a predictable (all-zero)
    // secret behind: refuse and keep no key.
    if (!ossl::random_bytes(scalar.bytes)) return fail("Could not create the ephemeral X25519 key");
    const auto public_key = ossl::x25519_public(scalar.span());
    if (!public_key) return fail("Could not create the ephemeral X25519 key");
    local_ephemeral_secret.emplace(scalar.bytes);
    local_ephemeral_public_key = *public_key;
  }
  derive_relay_keys();
  return {};
}

std::expected<std::string, std::string> RelayKeySession::local_ephemeral_public() {
  KAVLUD_TRY(ensure_local_ephemeral());
  if (!local_ephemeral_secret) return fail("missing ephemeral secret");
  const auto public_key = ossl::x25519_public(local_ephemeral_secret->bytes());
  if (!public_key) return fail("missing ephemeral secret");
  return base64_encode(*public_key);
}

std::expected<PeerKeyUpdate, std::string> RelayKeySession::accept_peer_ephemeral(std::string_view peer_key) {
  const X25519Key key = KAVLUD_TRY(decode_key(peer_key, "invalid ephemeral_pub base64: "));
  if (std::find(replaced_peer_keys.begin(), replaced_peer_keys.end(), key) != replaced_peer_keys.end()) {
    return PeerKeyUpdate::Stale;
  }
  if (!contributory(key)) return fail("invalid ephemeral_pub: non-contributory key");

  PeerKeyUpdate result = PeerKeyUpdate::First;
  if (!peer_ephemeral_public_key) {
    // First key of this state.
  } else if (*peer_ephemeral_public_key == key) {
    result = last_rekey_key && *last_rekey_key == key ? PeerKeyUpdate::SameAsLastRekey : PeerKeyUpdate::Same;
  } else {
    if (!rekey_allowed) return PeerKeyUpdate::RekeyRefused;
    replaced_peer_keys.push_back(*peer_ephemeral_public_key);
    last_rekey_key = key;
    if (epoch != std::numeric_limits<std::uint64_t>::max()) ++epoch;
    if (!role_is_target) pending_epoch_announcement = epoch;
    cipher.reset();
    sas.reset();
    acknowledged = false;
    result = PeerKeyUpdate::Rekeyed;
  }
  peer_ephemeral_public_key = key;
  derive_relay_keys();
  return result;
}

void RelayKeySession::derive_relay_keys() {
  if (cipher || !local_ephemeral_secret || !peer_ephemeral_public_key) return;
  ossl::Secret<32> shared;
  if (!ossl::x25519(local_ephemeral_secret->bytes(), *peer_ephemeral_public_key, shared.bytes)) return;
  ossl::Secret<64> okm;
  if (!ossl::hkdf_sha256(ossl::bytes_of(session_id), shared.bytes, ossl::bytes_of(kRelayKeyInfo), okm.bytes)) return;
  const std::span<const std::uint8_t, 32> first(okm.data(), 32);
  const std::span<const std::uint8_t, 32> second(okm.data() + 32, 32);
  cipher = role_is_target ? std::make_shared<RelayCipher>(second, first) : std::make_shared<RelayCipher>(first, second);
  update_sas();
}

void RelayKeySession::update_sas() {
  sas.reset();
  if (!pairing_code || !local_ephemeral_public_key || !peer_ephemeral_public_key || !local_ephemeral_secret) return;
  ossl::Secret<32> shared;
  if (!ossl::x25519(local_ephemeral_secret->bytes(), *peer_ephemeral_public_key, shared.bytes)) return;
  sas = derive_sas_code(session_id, *pairing_code, *local_ephemeral_public_key, *peer_ephemeral_public_key,
                        shared.bytes);
}

void RelayKeySession::set_sas_pairing_code(std::optional<std::string> code) {
  pairing_code = std::move(code);
  update_sas();
}

std::expected<bool, std::string> RelayKeySession::verify_ephemeral_ack(std::string_view acknowledged_key,
                                                                       std::string_view sender_key) {
  auto acked = base64_decode(acknowledged_key);
  if (!acked) return fail("invalid acknowledged ephemeral_pub base64: " + acked.error());
  if (!local_ephemeral_public_key) return fail("local ephemeral key is not initialized");
  if (!std::equal(acked->begin(), acked->end(), local_ephemeral_public_key->begin(), local_ephemeral_public_key->end())) {
    return false;
  }
  auto sender = base64_decode(sender_key);
  if (!sender) return fail("invalid ACK sender ephemeral_pub base64: " + sender.error());
  if (!peer_ephemeral_public_key) return fail("peer ephemeral key is not initialized");
  if (!std::equal(sender->begin(), sender->end(), peer_ephemeral_public_key->begin(), peer_ephemeral_public_key->end())) {
    return false;
  }
  acknowledged = true;
  return true;
}

std::optional<std::string> derive_sas_code(std::string_view session_id, std::string_view pairing_code,
                                           const X25519Key& local_public, const X25519Key& peer_public,
                                           const X25519Key& shared_secret) {
  // Ordered so that both peers build the same input; on a tie the local key
  // goes first, which is the same bytes either way.
  const bool local_first = !std::lexicographical_compare(peer_public.begin(), peer_public.end(), local_public.begin(),
                                                         local_public.end());
  const X25519Key& smaller = local_first ? local_public : peer_public;
  const X25519Key& larger = local_first ? peer_public : local_public;

  ossl::Secret<96> ikm;
  std::copy(shared_secret.begin(), shared_secret.end(), ikm.bytes.begin());
  std::copy(smaller.begin(), smaller.end(), ikm.bytes.begin() + 32);
  std::copy(larger.begin(), larger.end(), ikm.bytes.begin() + 64);

  std::string salt;
  salt.reserve(kSasSaltLabel.size() + 2 + session_id.size() + pairing_code.size());
  salt.append(kSasSaltLabel).append(":").append(session_id).append(":").append(pairing_code);

  ossl::Secret<32> okm;
  const bool derived = ossl::hkdf_sha256(ossl::bytes_of(salt), ikm.bytes, ossl::bytes_of(kSasInfo), okm.bytes);
  OPENSSL_cleanse(salt.data(), salt.size());  // holds the pairing code
  // A failed derivation yields no SAS at all: a fixed fallback such as
  // "0000" would let both sides show matching codes without any agreement.
  if (!derived) return std::nullopt;
  const std::uint32_t value = ((std::uint32_t{okm.bytes[0]} << 24) | (std::uint32_t{okm.bytes[1]} << 16) |
                               (std::uint32_t{okm.bytes[2]} << 8) | okm.bytes[3]) %
                              10000U;
  char digits[5];
  std::snprintf(digits, sizeof digits, "%04u", static_cast<unsigned>(value));
  return std::string(digits, 4);
}

}  // namespace kavlud::core
