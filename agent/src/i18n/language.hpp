#pragma once
// How a user-interface language is chosen: from a locale-like text, from the
// environment, and between the configured language and the one the service
// reports for this device. The languages themselves: languages.hpp.

#include "i18n/languages.hpp"
#include "platform/environment.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavlud::i18n {

// "en", "sr", "ms", "id" or "th" when `text`, trimmed and cut at the first
// "-", ".", "@" or "_", names one of them (ASCII case ignored); otherwise
// nothing. "sr_RS@latin" and " th-TH " name Serbian and Thai.
[[nodiscard]] std::optional<std::string> normalize_language_code(std::string_view text);

// The code to store after the service reported `device_language` for this
// device: that language when the language revision did not change meanwhile
// (`revision_unchanged`) and it names a supported code; otherwise the code of
// `current`; otherwise "en".
[[nodiscard]] std::string resolve_language(std::string_view current, const std::optional<std::string>& device_language,
                                           bool revision_unchanged);
// The same, given the language revision read when the exchange with the
// service began and the one read when its answer arrived.
[[nodiscard]] std::string resolve_language(std::string_view current, const std::optional<std::string>& device_language,
                                           std::uint64_t revision_at_start, std::uint64_t revision_now);

// The user's language from LANGUAGE, LC_ALL, LC_MESSAGES and LANG; always one
// of the five codes ("en" for the C and POSIX locales).
[[nodiscard]] std::string detect_system_language(const platform::Environment& environment);
[[nodiscard]] std::string detect_system_language();

}  // namespace kavlud::i18n
