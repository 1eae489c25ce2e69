#pragma once
// Thin RAII wrappers over the OpenSSL 3 EVP calls the protocol core uses.
// Every primitive (Ed25519, X25519, HKDF-SHA256, ChaCha20-Poly1305, the
// random source) comes from OpenSSL; nothing here does arithmetic of its
// own. Private to the core library.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace kavlud::core::ossl {

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* p) const noexcept { EVP_CIPHER_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// Fixed-size secret bytes that are wiped when they go out of scope.
template <std::size_t N>
struct Secret {
  std::array<std::uint8_t, N> bytes{};
  Secret() = default;
  Secret(const Secret& other) : bytes(other.bytes) {}
  Secret& operator=(const Secret& other) {
    bytes = other.bytes;
    return *this;
  }
  ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  [[nodiscard]] std::uint8_t* data() noexcept { return bytes.data(); }
  [[nodiscard]] const std::uint8_t* data() const noexcept { return bytes.data(); }
  [[nodiscard]] std::span<const std::uint8_t, N> span() const noexcept { return std::span<const std::uint8_t, N>(bytes); }
};

// Fills `out` from the operating system's secure random source; false when
// the source fails (the bytes are then wiped, never used).
[[nodiscard]] bool random_bytes(std::span<std::uint8_t> out) noexcept;

// Ed25519 key from its 32-byte seed (RFC 8032).
[[nodiscard]] Pkey ed25519_from_seed(std::span<const std::uint8_t, 32> seed) noexcept;
// Ed25519 public key from its 32 raw bytes.
[[nodiscard]] Pkey ed25519_from_public(std::span<const std::uint8_t, 32> public_key) noexcept;
// The raw 32-byte public half of an Ed25519 or X25519 key.
[[nodiscard]] std::optional<std::array<std::uint8_t, 32>> raw_public_key(EVP_PKEY* key) noexcept;
// Ed25519 signature of `message`.
[[nodiscard]] std::optional<std::array<std::uint8_t, 64>> ed25519_sign(EVP_PKEY* key,
                                                                       std::span<const std::uint8_t> message) noexcept;
// Whether `signature` is a valid Ed25519 signature of `message` by `key`.
[[nodiscard]] bool ed25519_verify(EVP_PKEY* key, std::span<const std::uint8_t, 64> signature,
                                  std::span<const std::uint8_t> message) noexcept;

// X25519 public key of a 32-byte scalar (RFC 7748; OpenSSL clamps it).
[[nodiscard]] std::optional<std::array<std::uint8_t, 32>> x25519_public(std::span<const std::uint8_t, 32> scalar) noexcept;
// X25519(scalar, peer); false when OpenSSL refuses, which includes an
// all-zero result (a low-order peer point).
[[nodiscard]] bool x25519(std::span<const std::uint8_t, 32> scalar, std::span<const std::uint8_t, 32> peer,
                          std::span<std::uint8_t, 32> out) noexcept;

// HKDF-SHA256 (RFC 5869), extract and expand, into `out`.
[[nodiscard]] bool hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                               std::span<const std::uint8_t> info, std::span<std::uint8_t> out) noexcept;

// The ChaCha20-Poly1305 implementation, fetched once per process.
[[nodiscard]] const EVP_CIPHER* chacha20_poly1305() noexcept;

inline std::span<const std::uint8_t> bytes_of(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace kavlud::core::ossl
