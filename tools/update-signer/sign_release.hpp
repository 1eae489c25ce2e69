#pragma once
// What the publisher's signing tool does, as a library the update tests use
// too: Ed25519 keys, the signed release payload and the manifest entry.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kavlud::update_signer {

struct KeyPair {
  std::string private_pem;     // PKCS#8 PEM
  std::string public_base64;   // 32 bytes in standard base64
};

[[nodiscard]] std::expected<KeyPair, std::string> generate_key_pair();

// The base64 public key of a PKCS#8 PEM Ed25519 private key.
[[nodiscard]] std::expected<std::string, std::string> public_key_of(std::string_view private_pem);

// Base64 of the Ed25519 signature of `message`.
[[nodiscard]] std::expected<std::string, std::string> sign(std::string_view private_pem, std::string_view message);

struct ReleaseFields {
  std::string target;
  std::string version;
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  std::string notes;
};

// The release record as the agent reads it: schema 1 and the fields in order.
[[nodiscard]] std::string release_payload(const ReleaseFields& release);

// {"payload": base64 of `payload`, "signature": base64 of the signature over
// `label` followed by `payload`}.
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> signed_envelope(std::string_view private_pem,
                                                                                 std::string_view payload,
                                                                                 std::string_view label);

// `manifest` (an object, possibly empty) with schema 1, the entry of the
// release's target replaced and the platform's version set to the release's.
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> add_release(nlohmann::ordered_json manifest,
                                                                             std::string_view private_pem,
                                                                             const ReleaseFields& release,
                                                                             std::string_view label);

// The lower-case SHA-256 and the size of a file.
struct FileDigest {
  std::string sha256;
  std::uint64_t size = 0;
};
[[nodiscard]] std::expected<FileDigest, std::string> digest_file(const std::string& path);

}  // namespace kavlud::update_signer
