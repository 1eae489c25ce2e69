#pragma once
// Standard base64 (RFC 4648 section 4, "=" padding) as every key, signature
// and challenge of the protocol uses it.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavlud::core {

// Encodes bytes as padded standard base64.
[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes);

// Decodes strictly: the text is trimmed of surrounding white space; what
// remains must be a multiple of 4 symbols of the standard alphabet with
// canonical padding and zero unused bits. Fails with a description of the
// first fault found (never empty).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace kavlud::core
