#include "openssl.hpp"

#include <climits>

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

namespace kavlud::core::ossl {

bool random_bytes(std::span<std::uint8_t> out) noexcept {
  if (out.size() > static_cast<std::size_t>(INT_MAX)) return false;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) == 1) return true;
  OPENSSL_cleanse(out.data(), out.size());
  return false;
}

Pkey ed25519_from_seed(std::span<const std::uint8_t, 32> seed) noexcept {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

Pkey ed25519_from_public(std::span<const std::uint8_t, 32> public_key) noexcept {
  return Pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
}

std::optional<std::array<std::uint8_t, 32>> raw_public_key(EVP_PKEY* key) noexcept {
  std::array<std::uint8_t, 32> out{};
  std::size_t length = out.size();
  if (key == nullptr || EVP_PKEY_get_raw_public_key(key, out.data(), &length) != 1 || length != out.size()) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::array<std::uint8_t, 64>> ed25519_sign(EVP_PKEY* key, std::span<const std::uint8_t> message) noexcept {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || key == nullptr || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1) return std::nullopt;
  std::array<std::uint8_t, 64> signature{};
  std::size_t length = signature.size();
  if (EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1 ||
      length != signature.size()) {
    return std::nullopt;
  }
  return signature;
}

bool ed25519_verify(EVP_PKEY* key, std::span<const std::uint8_t, 64> signature,
                    std::span<const std::uint8_t> message) noexcept {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || key == nullptr || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

std::optional<std::array<std::uint8_t, 32>> x25519_public(std::span<const std::uint8_t, 32> scalar) noexcept {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()));
  return raw_public_key(key.get());
}

bool x25519(std::span<const std::uint8_t, 32> scalar, std::span<const std::uint8_t, 32> peer,
            std::span<std::uint8_t, 32> out) noexcept {
  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()));
  Pkey other(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  if (!own || !other) return false;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), other.get()) != 1) {
    return false;
  }
  std::size_t length = out.size();
  if (EVP_PKEY_derive(ctx.get(), out.data(), &length) != 1 || length != out.size()) {
    OPENSSL_cleanse(out.data(), out.size());
    return false;
  }
  return true;
}

bool hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out) noexcept {
  struct KdfDeleter {
    void operator()(EVP_KDF* p) const noexcept { EVP_KDF_free(p); }
  };
  struct KdfCtxDeleter {
    void operator()(EVP_KDF_CTX* p) const noexcept { EVP_KDF_CTX_free(p); }
  };
  std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return false;
  std::unique_ptr<EVP_KDF_CTX, KdfCtxDeleter> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return false;
  // OpenSSL takes the buffers as non-const void* but only reads them, and
  // refuses a null pointer even for an empty string (an empty session id is
  // a valid salt).
  static std::uint8_t empty_byte = 0;
  const auto pointer = [](std::span<const std::uint8_t> s) {
    return s.empty() ? &empty_byte : const_cast<std::uint8_t*>(s.data());
  };
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, pointer(salt), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, pointer(ikm), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, pointer(info), info.size()),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return false;
  }
  return true;
}

const EVP_CIPHER* chacha20_poly1305() noexcept {
  // Fetched once and kept for the life of the process: an explicit fetch
  // spares every seal the implicit provider look-up of EVP_chacha20_poly1305().
  static const EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}

}  // namespace kavlud::core::ossl
