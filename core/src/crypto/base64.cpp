#include "kavlud/core/crypto/base64.hpp"

#include <array>
#include <optional>

namespace kavlud::core {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_reverse_table() {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}
constexpr auto kReverse = make_reverse_table();

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

struct CodePoint {
  char32_t value;
  std::size_t length;
};

// Decodes the UTF-8 code point that starts at `text[pos]`; nothing for a
// malformed sequence, which then counts as non-space.
std::optional<CodePoint> decode_at(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t length = 0;
  char32_t value = 0;
  if (lead < 0x80) return CodePoint{lead, 1};
  if ((lead & 0xe0) == 0xc0) {
    length = 2;
    value = lead & 0x1fU;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3;
    value = lead & 0x0fU;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4;
    value = lead & 0x07U;
  } else {
    return std::nullopt;
  }
  if (pos + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[pos + i]);
    if ((next & 0xc0) != 0x80) return std::nullopt;
    value = (value << 6) | (next & 0x3fU);
  }
  return CodePoint{value, length};
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.append("==");
  } else if (rest == 2) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  // Leading: step forward over whole code points.
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto cp = decode_at(text, begin);
    if (!cp || !is_white_space(cp->value)) break;
    begin += cp->length;
  }
  // Trailing: find the start of the last code point and test it.
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80 && end - start < 4) --start;
    const auto cp = decode_at(text, start);
    if (!cp || start + cp->length != end || !is_white_space(cp->value)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  const std::string_view s = trim_white_space(text);
  if (s.size() % 4 != 0) return std::unexpected("invalid length");
  std::vector<std::uint8_t> out;
  out.reserve(s.size() / 4 * 3);
  for (std::size_t i = 0; i < s.size(); i += 4) {
    const bool last = i + 4 == s.size();
    std::size_t padding = 0;
    if (last) {
      if (s[i + 3] == '=') padding = s[i + 2] == '=' ? 2 : 1;
    }
    std::uint32_t n = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = s[i + j];
      if (j >= 4 - padding) {
        n <<= 6;
        continue;
      }
      const std::int8_t v = kReverse[static_cast<unsigned char>(c)];
      if (v < 0) return std::unexpected(c == '=' ? "invalid padding" : "invalid symbol");
      n = (n << 6) | static_cast<std::uint32_t>(v);
    }
    if (padding == 2 && (n & 0xffffU) != 0) return std::unexpected("invalid last symbol");
    if (padding == 1 && (n & 0xffU) != 0) return std::unexpected("invalid last symbol");
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

}  // namespace kavlud::core
