#pragma once
// Small text helpers of the platform area: UTF-8 checks and trimming by the
// Unicode White_Space property, as the profile's accessors compare texts.

#include "kavlud/core/text/utf8.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kavlud::platform {

// Whether `text` is well-formed UTF-8, and `text` trimmed of Unicode
// White_Space: the core's, which every area shares.
using core::is_valid_utf8;
using core::trim_white_space;

// Whether `a` equals `b` ignoring ASCII case; `b` is plain ASCII.
[[nodiscard]] bool equals_ascii_ignore_case(std::string_view a, std::string_view b);

// `bytes` read as UTF-8, every malformed sequence (its longest valid-looking
// start, at least one byte) replaced by U+FFFD, as system programs' output
// is read.
[[nodiscard]] std::string to_utf8_lossy(std::string_view bytes);

// The first `count` code points of the well-formed UTF-8 `text`, or all of
// it when it holds fewer.
[[nodiscard]] std::string_view utf8_prefix(std::string_view text, std::size_t count);

// The lines of `text`: the pieces between line feeds, each without one
// carriage return at its end; a line feed at the very end adds no empty line.
[[nodiscard]] std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace kavlud::platform
