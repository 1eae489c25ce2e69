#include "update/manifest.hpp"

#include "common/json.hpp"
#include "kavlud/core/crypto/base64.hpp"
#include "kavlud/core/text/utf8.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <openssl/evp.h>

#include <array>
#include <map>
#include <memory>
#include <vector>

namespace kavlud::update {
namespace {

// Both the manifest and the payload are small; the check's caller bounds the
// manifest body, this bounds what the reader itself accepts.
constexpr std::size_t kMaxManifestText = std::size_t{1} << 20;

struct UpdateEnvelope {
  std::string payload;
  std::string signature;
};

struct Manifest {
  std::optional<std::uint32_t> schema;
  std::map<std::string, UpdateEnvelope> targets;
  std::optional<std::string> windows;
  std::optional<std::string> macos;
  std::optional<std::string> linux_version;
};

using json::FieldKind;

std::expected<void, std::string> read_json_value(const json::Value& value, UpdateEnvelope& out) {
  static constexpr std::array fields{
      json::field<&UpdateEnvelope::payload>("payload", FieldKind::required),
      json::field<&UpdateEnvelope::signature>("signature", FieldKind::required),
  };
  return json::read_record(value, {"struct UpdateEnvelope", json::ArrayForm::refused}, fields, out);
}

// A target given twice is not an error: the later entry replaces the earlier.
std::expected<void, std::string> read_json_value(const json::Value& value,
                                                 std::map<std::string, UpdateEnvelope>& out) {
  const json::Object* object = value.as_object();
  if (object == nullptr) return std::unexpected(json::invalid_type(value, "a map"));
  out.clear();
  for (const json::Member& member : *object) {
    UpdateEnvelope envelope;
    if (auto ok = read_json_value(member.value, envelope); !ok) return ok;
    out.insert_or_assign(member.key, std::move(envelope));
  }
  return {};
}

std::expected<void, std::string> read_json_value(const json::Value& value, Manifest& out) {
  static constexpr std::array fields{
      json::field<&Manifest::schema>("schema", FieldKind::optional),
      json::field<&Manifest::targets>("targets", FieldKind::defaulted),
      json::field<&Manifest::windows>("windows", FieldKind::optional),
      json::field<&Manifest::macos>("macos", FieldKind::optional),
      json::field<&Manifest::linux_version>("linux", FieldKind::optional),
  };
  return json::read_record(value, {"struct Manifest", json::ArrayForm::refused}, fields, out);
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Strict base64: the core decoder, with no white space allowed around it.
std::optional<std::vector<std::uint8_t>> decode_strict(std::string_view text) {
  for (const char c : text) {
    if (is_json_space(c) || c == '\v' || c == '\f') return std::nullopt;
  }
  if (core::trim_white_space(text).size() != text.size()) return std::nullopt;
  auto bytes = core::base64_decode(text);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

bool ed25519_verify(std::span<const std::uint8_t> key, std::span<const std::uint8_t> signature,
                    std::span<const std::uint8_t> message) {
  if (key.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool valid_parameters(const Release& release, std::string_view target, const boost::urls::url_view& url) {
  if (release.schema != 1 || release.target != target || !parse_version(release.version)) return false;
  if (url.scheme_id() != boost::urls::scheme::https) return false;
  // An empty user name and no password, as a browser reads the URL: "@"
  // alone and an empty password are allowed.
  if (url.has_userinfo() && (!url.encoded_user().empty() || !url.encoded_password().empty())) return false;
  if (release.size < 1 || release.size > kMaxPackageSize) return false;
  if (release.sha256.size() != 64) return false;
  for (const char c : release.sha256) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

}  // namespace

// Found by argument-dependent lookup from the JSON reader, so it lives in
// the namespace of Release.
std::expected<void, std::string> read_json_value(const json::Value& value, Release& out);
std::expected<void, std::string> read_json_value(const json::Value& value, Release& out) {
  static constexpr std::array fields{
      json::field<&Release::schema>("schema", json::FieldKind::required),
      json::field<&Release::target>("target", json::FieldKind::required),
      json::field<&Release::version>("version", json::FieldKind::required),
      json::field<&Release::url>("url", json::FieldKind::required),
      json::field<&Release::sha256>("sha256", json::FieldKind::required),
      json::field<&Release::size>("size", json::FieldKind::required),
      json::field<&Release::notes>("notes", json::FieldKind::defaulted),
  };
  return json::read_record(value, {"struct Release", json::ArrayForm::refused}, fields, out);
}

std::optional<Version> parse_version(std::string_view text) {
  Version version;
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  std::size_t index = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (index >= 3 || part.empty() || (part.size() > 1 && part.front() == '0')) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      const auto digit = static_cast<std::uint64_t>(c - '0');
      if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    }
    *parts[index++] = value;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (index != 3) return std::nullopt;
  return version;
}

bool is_newer_version(std::string_view candidate, std::string_view current) {
  const auto a = parse_version(candidate);
  const auto b = parse_version(current);
  return a && b && *a > *b;
}

std::expected<std::optional<Release>, std::string> check_update_manifest(std::string_view manifest_text,
                                                                         std::string_view target,
                                                                         std::string_view current_version,
                                                                         std::string_view public_key,
                                                                         std::string_view label) {
  auto fail = [](std::string_view text) { return std::unexpected(std::string(text)); };
  auto manifest = json::read_text<Manifest>(manifest_text, kMaxManifestText);
  if (!manifest) return std::unexpected(manifest.error());
  if (!manifest->schema && manifest->targets.empty()) return std::nullopt;
  if (manifest->schema != 1u) return fail(kUnsupportedUpdateFormat);
  if (manifest->targets.empty()) return std::nullopt;
  const auto entry = manifest->targets.find(std::string(target));
  if (entry == manifest->targets.end()) return std::nullopt;

  const auto payload = decode_strict(entry->second.payload);
  if (!payload) return fail(kInvalidUpdateManifest);
  const auto signature = decode_strict(entry->second.signature);
  if (!signature) return fail(kInvalidUpdateSignature);
  const auto key = core::base64_decode(core::trim_white_space(public_key));
  if (!key) return fail(kInvalidUpdateKey);
  std::vector<std::uint8_t> message(label.begin(), label.end());
  message.insert(message.end(), payload->begin(), payload->end());
  if (!ed25519_verify(*key, *signature, message)) return fail(kSignatureVerificationFailed);

  const std::string_view payload_text(reinterpret_cast<const char*>(payload->data()), payload->size());
  auto release = json::read_text<Release>(payload_text, kMaxManifestText);
  if (!release) return fail(kInvalidUpdateManifest);
  const auto url = boost::urls::parse_absolute_uri(release->url);
  if (!url || !url->has_authority() || url->host().empty()) return fail(kInvalidUpdateUrl);
  if (!valid_parameters(*release, target, *url)) return fail(kUpdateMismatch);

  const std::string_view platform = target.substr(0, target.find('-'));
  const std::optional<std::string>* offered = nullptr;
  if (platform == "windows") offered = &manifest->windows;
  if (platform == "macos") offered = &manifest->macos;
  if (platform == "linux") offered = &manifest->linux_version;
  if (offered == nullptr || !offered->has_value() || **offered != release->version) return std::nullopt;
  if (!is_newer_version(release->version, current_version)) return std::nullopt;
  return std::move(*release);
}

}  // namespace kavlud::update
