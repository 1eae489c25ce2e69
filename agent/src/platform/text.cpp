#include "platform/text.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace kavlud::platform {
namespace {

struct Decoded {
  char32_t code_point;
  std::size_t length;
};

std::uint8_t byte_at(std::string_view text, std::size_t i) {
  return static_cast<std::uint8_t>(text[i]);
}

// Decodes one code point at `pos`; nothing for a malformed sequence.
std::optional<Decoded> decode_at(std::string_view text, std::size_t pos) {
  const std::uint8_t lead = byte_at(text, pos);
  if (lead < 0x80) return Decoded{lead, 1};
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
  return Decoded{cp, length};
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Start of the code point that ends just before `end`, or nothing when the
// bytes there do not form one.
std::optional<std::size_t> previous_start(std::string_view text, std::size_t end) {
  std::size_t start = end;
  for (std::size_t n = 0; n < 4 && start > 0; ++n) {
    --start;
    if ((byte_at(text, start) & 0xC0) != 0x80) {
      const auto d = decode_at(text, start);
      if (d && start + d->length == end) return start;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto d = decode_at(text, pos);
    if (!d) return false;
    pos += d->length;
  }
  return true;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto d = decode_at(text, begin);
    if (!d || !is_white_space(d->code_point)) break;
    begin += d->length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const auto start = previous_start(text, end);
    if (!start || *start < begin) break;
    const auto d = decode_at(text, *start);
    if (!d || !is_white_space(d->code_point)) break;
    end = *start;
  }
  return text.substr(begin, end - begin);
}

std::string to_utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (const auto d = decode_at(bytes, pos)) {
      out.append(bytes.substr(pos, d->length));
      pos += d->length;
      continue;
    }
    // The malformed part is the lead byte and the continuation bytes that
    // could still have belonged to it (Unicode's "maximal subpart").
    const std::uint8_t lead = byte_at(bytes, pos);
    std::size_t expected = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      expected = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      expected = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      expected = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    std::size_t length = 1;
    while (expected != 0 && length < expected && pos + length < bytes.size()) {
      const std::uint8_t b = byte_at(bytes, pos + length);
      if (length == 1 ? (b < low || b > high) : (b & 0xC0) != 0x80) break;
      ++length;
    }
    out.append(kReplacement);
    pos += length;
  }
  return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) {
    const auto d = decode_at(text, pos);
    pos += d ? d->length : 1;
  }
  return text.substr(0, pos);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

bool equals_ascii_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace kavlud::platform
