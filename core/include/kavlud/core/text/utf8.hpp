#pragma once
// UTF-8 as every text of the agent is checked and trimmed: strict decoding
// (no overlong forms, no surrogates, nothing above U+10FFFF) and trimming by
// the Unicode White_Space property.

#include <cstddef>
#include <optional>
#include <string_view>

namespace kavlud::core {

struct Utf8CodePoint {
  char32_t value = 0;
  std::size_t length = 0;  // bytes, 1 to 4
};

// The code point whose encoding starts at `text[pos]` (pos < text.size()), or
// nothing when the bytes there are not a well-formed sequence.
[[nodiscard]] std::optional<Utf8CodePoint> decode_utf8_at(std::string_view text, std::size_t pos);

// Whether `text` is well-formed UTF-8.
[[nodiscard]] bool is_valid_utf8(std::string_view text);

// Whether `code_point` has the Unicode White_Space property.
[[nodiscard]] bool is_white_space(char32_t code_point);

// `text` without leading and trailing Unicode White_Space characters. Bytes
// that do not decode as UTF-8 end the trimming on their side.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

// `text` without leading and trailing ASCII white space (space, \t, \n, \v,
// \f, \r).
[[nodiscard]] std::string_view trim_ascii_white_space(std::string_view text);

}  // namespace kavlud::core
