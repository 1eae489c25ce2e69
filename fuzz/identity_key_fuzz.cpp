// Feeds arbitrary text to the strict base64 decoder and to identity-key
// loading, as a damaged configuration file or a peer could, and checks what
// they promise beyond not crashing: accepted base64 is canonical (encoding
// the bytes gives back the trimmed text), and a key that loads has a
// consistent public key and signs transcripts that verify.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kavlud/core/crypto/base64.hpp"
#include "kavlud/core/crypto/identity.hpp"
#include "kavlud/core/text/utf8.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void check_base64(std::string_view text) {
  const std::string_view trimmed = kavlud::core::trim_white_space(text);
  require(trimmed.size() <= text.size());
  require(kavlud::core::trim_white_space(trimmed) == trimmed);
  const auto decoded = kavlud::core::base64_decode(text);
  if (!decoded) {
    require(!decoded.error().empty());
    return;
  }
  require(decoded->size() == trimmed.size() / 4 * 3 - (trimmed.ends_with("==") ? 2 : trimmed.ends_with("=") ? 1 : 0));
  require(kavlud::core::base64_encode(*decoded) == trimmed);
}

void check_identity(std::string_view text) {
  const auto key = kavlud::core::load_device_identity(text);
  if (!key) {
    require(key.error() == "The device identity key is corrupted");
    return;
  }
  const auto public_key = kavlud::core::identity_public_key(text);
  require(public_key.has_value() && public_key->size() == 44);
  const std::string ephemeral = kavlud::core::base64_encode(key->public_key());  // any 32 bytes serve
  const auto signature =
      kavlud::core::sign_session_keys(text, "fuzz", 1, "111111111", "222222222", "initiator", 1, ephemeral);
  require(signature.has_value() && signature->size() == 88);
  require(kavlud::core::verify_session_keys(*public_key, *signature, "fuzz", 1, "111111111", "222222222", "initiator",
                                            1, ephemeral)
              .has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_base64(text);
  check_identity(text);
  // The same text as a recovery challenge: only the fixed texts may come
  // back, whatever the input.
  static const std::string key = kavlud::core::generate_device_identity().value();
  const auto signed_challenge = kavlud::core::sign_recovery_challenge(key, "dev", 1, text);
  if (signed_challenge) {
    require(kavlud::core::base64_decode(text).value().size() == 32);
  }
  return 0;
}
