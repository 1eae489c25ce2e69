#pragma once
// Small helpers shared by the crypto tests: hex, byte strings, relay frames
// as plain vectors and direct OpenSSL calls that check the library's output
// independently of it.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "kavlud/core/crypto/relay_cipher.hpp"

namespace kavlud::core::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> array_from_hex(std::string_view hex) {
  const Bytes b = from_hex(hex);
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N && i < b.size(); ++i) out[i] = b[i];
  return out;
}

inline Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

inline void append(Bytes& out, std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }
inline void append(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
inline void append_u32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
inline void append_u64(Bytes& out, std::uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
inline void append_text(Bytes& out, std::string_view s) {
  append_u32(out, static_cast<std::uint32_t>(s.size()));
  append(out, s);
}

// The library's relay frames as plain vectors, for comparisons.
inline Bytes seal(RelayCipher& cipher, std::span<const std::uint8_t> plaintext) {
  const FrameBytes frame = encrypt_relay_frame(cipher, plaintext);
  return Bytes(frame.begin(), frame.end());
}

inline std::expected<Bytes, FrameOpenError> open(RelayCipher& cipher, std::span<const std::uint8_t> frame,
                                                 RelayCryptoObserver* observer = nullptr) {
  auto opened = decrypt_relay_frame(cipher, frame, observer);
  if (!opened) return std::unexpected(opened.error());
  return Bytes(opened->begin(), opened->end());
}

// Ed25519 verification straight through EVP.
inline bool openssl_ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> signature,
                                   std::span<const std::uint8_t> message) {
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = key != nullptr && ctx != nullptr &&
                  EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// HKDF-SHA256 through the EVP_PKEY interface (a different OpenSSL path from
// the library's EVP_KDF one).
inline Bytes openssl_hkdf(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                          std::span<const std::uint8_t> info, std::size_t length) {
  Bytes out(length);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  std::size_t out_length = length;
  const bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) == 1 &&
                  EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt.data(), static_cast<int>(salt.size())) == 1 &&
                  EVP_PKEY_CTX_set1_hkdf_key(ctx, ikm.data(), static_cast<int>(ikm.size())) == 1 &&
                  EVP_PKEY_CTX_add1_hkdf_info(ctx, info.data(), static_cast<int>(info.size())) == 1 &&
                  EVP_PKEY_derive(ctx, out.data(), &out_length) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) out.clear();
  return out;
}

// X25519 through EVP: the public key of a scalar and a shared secret.
inline Bytes openssl_x25519_public(std::span<const std::uint8_t> scalar) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size());
  Bytes out(32);
  std::size_t length = out.size();
  if (key == nullptr || EVP_PKEY_get_raw_public_key(key, out.data(), &length) != 1) out.clear();
  EVP_PKEY_free(key);
  return out;
}

inline Bytes openssl_x25519(std::span<const std::uint8_t> scalar, std::span<const std::uint8_t> peer) {
  EVP_PKEY* own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size());
  EVP_PKEY* other = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size());
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
  Bytes out(32);
  std::size_t length = out.size();
  if (ctx == nullptr || EVP_PKEY_derive_init(ctx) != 1 || EVP_PKEY_derive_set_peer(ctx, other) != 1 ||
      EVP_PKEY_derive(ctx, out.data(), &length) != 1) {
    out.clear();
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(other);
  EVP_PKEY_free(own);
  return out;
}

// ChaCha20-Poly1305 with no associated data; ciphertext then tag.
inline Bytes openssl_chacha_seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                 std::span<const std::uint8_t> plaintext) {
  Bytes out(plaintext.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  const bool ok = EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) == 1 &&
                  EVP_EncryptUpdate(ctx, out.data(), &n, plaintext.data(), static_cast<int>(plaintext.size())) == 1 &&
                  EVP_EncryptFinal_ex(ctx, out.data() + n, &n) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plaintext.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) out.clear();
  return out;
}

}  // namespace kavlud::core::testing
