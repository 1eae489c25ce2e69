#pragma once
// Diagnostics: one plain line on standard error with the area's prefix.
// Never pass a token, key, password, code or typed text.

#include <string>
#include <string_view>

namespace kavlud {

// Writes "kavlud-<area>: <message>\n" to standard error in one write, so lines
// from several threads never interleave. Thread-safe.
void log_line(std::string_view area, std::string_view message);

// The line log_line writes, without the newline.
[[nodiscard]] std::string format_log_line(std::string_view area, std::string_view message);

}  // namespace kavlud
