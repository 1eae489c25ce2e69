#include "i18n/language.hpp"

#include "platform/text.hpp"

namespace kavlud::i18n {
namespace {

// A variable that is set and valid UTF-8; otherwise it counts as absent.
std::optional<std::string> usable_variable(const platform::Environment& environment, std::string_view name) {
  std::optional<std::string> value = environment.get(name);
  if (value && !platform::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> normalize_language_code(std::string_view text) {
  std::string_view base = platform::trim_white_space(text);
  base = base.substr(0, base.find_first_of("-.@_"));
  if (base.empty()) return std::nullopt;
  std::string folded(base);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const LanguageInfo& language : kLanguages) {
    if (folded == language.code) return folded;
  }
  return std::nullopt;
}

std::string resolve_language(std::string_view current, const std::optional<std::string>& device_language,
                             bool revision_unchanged) {
  if (revision_unchanged && device_language) {
    if (auto code = normalize_language_code(*device_language)) return *code;
  }
  if (auto code = normalize_language_code(current)) return *code;
  return "en";
}

std::string resolve_language(std::string_view current, const std::optional<std::string>& device_language,
                             std::uint64_t revision_at_start, std::uint64_t revision_now) {
  return resolve_language(current, device_language, revision_at_start == revision_now);
}

std::string detect_system_language(const platform::Environment& environment) {
  std::string locale = "C";
  for (std::string_view name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::optional<std::string> value = usable_variable(environment, name);
    if (!value) continue;
    std::string_view trimmed = platform::trim_white_space(*value);
    if (trimmed.empty()) continue;
    locale = std::string(trimmed);
    break;
  }
  const std::string_view base = std::string_view(locale).substr(0, locale.find_first_of(".@"));
  if (platform::equals_ascii_ignore_case(base, "C") || platform::equals_ascii_ignore_case(base, "POSIX")) {
    return "en";
  }
  std::string candidate = locale;
  if (std::optional<std::string> language = usable_variable(environment, "LANGUAGE")) {
    std::string_view rest = *language;
    while (true) {
      const std::size_t colon = rest.find(':');
      std::string_view piece = platform::trim_white_space(rest.substr(0, colon));
      if (!piece.empty()) {
        candidate = std::string(piece);
        break;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return normalize_language_code(candidate).value_or("en");
}

std::string detect_system_language() { return detect_system_language(platform::process_environment()); }

}  // namespace kavlud::i18n
