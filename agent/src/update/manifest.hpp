#pragma once
// The update manifest: per installation target one release record, signed
// with Ed25519 by the publisher, and the version rules by which a release
// counts as newer. Pure functions, no I/O.
//
// Manifest:  {"schema": 1, "targets": {"<target>": {"payload": "<base64 of
//             the release JSON>", "signature": "<base64 of 64 bytes>"}},
//             "linux": "<version on offer>", "windows": ..., "macos": ...}
// Signature: Ed25519 over the signature label followed by the decoded
//            payload bytes.

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kavlud::update {

// The domain-separation label in front of every signed payload: 16 ASCII
// characters and a line feed. The signing tool uses the same constant.
inline constexpr std::string_view kUpdateSignatureLabel = "KAVLUD-UPDATE-V1\n";

// The error texts of the manifest reader.
inline constexpr std::string_view kUnsupportedUpdateFormat = "Unsupported update format";
inline constexpr std::string_view kInvalidUpdateManifest = "Invalid update manifest";
inline constexpr std::string_view kInvalidUpdateSignature = "Invalid update signature";
inline constexpr std::string_view kInvalidUpdateKey = "Invalid update key";
inline constexpr std::string_view kSignatureVerificationFailed = "Update signature verification failed";
inline constexpr std::string_view kInvalidUpdateUrl = "Invalid update URL";
inline constexpr std::string_view kUpdateMismatch = "Update does not match this platform or has invalid parameters";

// Largest package a release may announce (2 GiB).
inline constexpr std::uint64_t kMaxPackageSize = std::uint64_t{1} << 31;

// The signed release record.
struct Release {
  std::uint32_t schema = 0;
  std::string target;
  std::string version;
  std::string url;
  std::string sha256;  // 64 hexadecimal digits, case as published
  std::uint64_t size = 0;
  std::string notes;
  friend bool operator==(const Release&, const Release&) = default;
};

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend auto operator<=>(const Version&, const Version&) = default;
};

// "major.minor.patch" of plain decimal numbers without leading zeros, each
// fitting 64 bits; anything else (signs, blanks, "v", suffixes) is none.
[[nodiscard]] std::optional<Version> parse_version(std::string_view text);

// Whether both are versions and `candidate` is the greater.
[[nodiscard]] bool is_newer_version(std::string_view candidate, std::string_view current);

// Reads `manifest`, finds the entry of `target`, verifies its signature with
// `public_key` (base64 of a 32-byte Ed25519 key, surrounding white space
// ignored) over `label` and the payload, checks the release against the
// target and the manifest's version for the target's platform, and gives the
// release when it is newer than `current_version`; none when nothing newer
// is on offer; otherwise one of the error texts above, or the JSON reader's
// description for a manifest that does not read.
[[nodiscard]] std::expected<std::optional<Release>, std::string> check_update_manifest(
    std::string_view manifest, std::string_view target, std::string_view current_version,
    std::string_view public_key, std::string_view label = kUpdateSignatureLabel);

}  // namespace kavlud::update
