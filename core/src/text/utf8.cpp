#include "kavlud/core/text/utf8.hpp"

#include <cstdint>

namespace kavlud::core {
namespace {

std::uint8_t byte_at(std::string_view text, std::size_t i) { return static_cast<std::uint8_t>(text[i]); }

// Start of the code point that ends just before `end`, or nothing when the
// bytes there do not form one.
std::optional<std::size_t> previous_start(std::string_view text, std::size_t end) {
  std::size_t start = end;
  for (std::size_t n = 0; n < 4 && start > 0; ++n) {
    --start;
    if ((byte_at(text, start) & 0xC0) != 0x80) {
      const auto d = decode_utf8_at(text, start);
      if (d && start + d->length == end) return start;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Utf8CodePoint> decode_utf8_at(std::string_view text, std::size_t pos) {
  const std::uint8_t lead = byte_at(text, pos);
  if (lead < 0x80) return Utf8CodePoint{lead, 1};
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    cp = lead & 0x1Fu;
    min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    cp = lead & 0x0Fu;
    min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    cp = lead & 0x07u;
    min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (pos + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t b = byte_at(text, pos + i);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Utf8CodePoint{cp, length};
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto d = decode_utf8_at(text, pos);
    if (!d) return false;
    pos += d->length;
  }
  return true;
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto d = decode_utf8_at(text, begin);
    if (!d || !is_white_space(d->value)) break;
    begin += d->length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const auto start = previous_start(text, end);
    if (!start || *start < begin) break;
    const auto d = decode_utf8_at(text, *start);
    if (!d || !is_white_space(d->value)) break;
    end = *start;
  }
  return text.substr(begin, end - begin);
}

std::string_view trim_ascii_white_space(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace kavlud::core
