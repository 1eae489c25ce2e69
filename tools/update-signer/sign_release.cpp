#include "sign_release.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <fstream>
#include <memory>
#include <vector>

namespace kavlud::update_signer {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const noexcept { BIO_free(b); }
};
struct CtxFree {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::expected<Pkey, std::string> read_key(std::string_view pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::unexpected("out of memory");
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
    return std::unexpected("the key is not an Ed25519 private key in PEM form");
  }
  return key;
}

std::expected<std::string, std::string> public_of(EVP_PKEY* key) {
  std::array<unsigned char, 32> raw{};
  std::size_t length = raw.size();
  if (EVP_PKEY_get_raw_public_key(key, raw.data(), &length) != 1 || length != raw.size()) {
    return std::unexpected("cannot read the public key");
  }
  return base64(raw.data(), raw.size());
}

}  // namespace

std::expected<KeyPair, std::string> generate_key_pair() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return std::unexpected("key generation failed");
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::unexpected("cannot write the private key");
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  KeyPair pair;
  pair.private_pem.assign(data, static_cast<std::size_t>(size));
  auto pub = public_of(key.get());
  if (!pub) return std::unexpected(pub.error());
  pair.public_base64 = *pub;
  return pair;
}

std::expected<std::string, std::string> public_key_of(std::string_view private_pem) {
  auto key = read_key(private_pem);
  if (!key) return std::unexpected(key.error());
  return public_of(key->get());
}

std::expected<std::string, std::string> sign(std::string_view private_pem, std::string_view message) {
  auto key = read_key(private_pem);
  if (!key) return std::unexpected(key.error());
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  std::array<unsigned char, 64> signature{};
  std::size_t length = signature.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &length, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1) {
    return std::unexpected("signing failed");
  }
  return base64(signature.data(), length);
}

std::string release_payload(const ReleaseFields& release) {
  nlohmann::ordered_json out;
  out["schema"] = 1;
  out["target"] = release.target;
  out["version"] = release.version;
  out["url"] = release.url;
  out["sha256"] = release.sha256;
  out["size"] = release.size;
  if (!release.notes.empty()) out["notes"] = release.notes;
  return out.dump();
}

std::expected<nlohmann::ordered_json, std::string> signed_envelope(std::string_view private_pem,
                                                                   std::string_view payload,
                                                                   std::string_view label) {
  std::string message(label);
  message += payload;
  auto signature = sign(private_pem, message);
  if (!signature) return std::unexpected(signature.error());
  nlohmann::ordered_json envelope;
  envelope["payload"] = base64(reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
  envelope["signature"] = *signature;
  return envelope;
}

std::expected<nlohmann::ordered_json, std::string> add_release(nlohmann::ordered_json manifest,
                                                               std::string_view private_pem,
                                                               const ReleaseFields& release,
                                                               std::string_view label) {
  if (!manifest.is_object()) return std::unexpected("the manifest is not a JSON object");
  auto envelope = signed_envelope(private_pem, release_payload(release), label);
  if (!envelope) return std::unexpected(envelope.error());
  manifest["schema"] = 1;
  if (!manifest.contains("targets") || !manifest["targets"].is_object()) manifest["targets"] = nlohmann::ordered_json::object();
  manifest["targets"][release.target] = *envelope;
  const std::string platform = release.target.substr(0, release.target.find('-'));
  manifest[platform] = release.version;
  return manifest;
}

std::expected<FileDigest, std::string> digest_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + path);
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::unexpected("no SHA-256");
  FileDigest out;
  std::vector<char> buffer(1 << 16);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    EVP_DigestUpdate(ctx.get(), buffer.data(), got);
    out.size += got;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
  static constexpr char hex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < length; ++i) {
    out.sha256 += hex[digest[i] >> 4];
    out.sha256 += hex[digest[i] & 0x0F];
  }
  return out;
}

}  // namespace kavlud::update_signer
