#pragma once
// Small text helpers of the platform area: UTF-8 checks and trimming by the
// Unicode White_Space property, as the profile's accessors compare texts.

#include <string_view>

namespace kavlud::platform {

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates).
[[nodiscard]] bool is_valid_utf8(std::string_view text);

// `text` without leading and trailing Unicode White_Space characters. Bytes
// that do not decode as UTF-8 end the trimming on their side.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

// Whether `a` equals `b` ignoring ASCII case; `b` is plain ASCII.
[[nodiscard]] bool equals_ascii_ignore_case(std::string_view a, std::string_view b);

}  // namespace kavlud::platform
