#pragma once
// The five user-interface languages in their fixed order. The position in
// this table is the language index: of the catalogue store, of the web
// catalogue script and of the language menu.

#include <array>
#include <cstddef>
#include <string_view>

namespace kavlud::i18n {

struct LanguageInfo {
  std::string_view code;          // two lower-case ASCII letters
  std::string_view english_name;  // as the agent's own error texts name it
  std::string_view label;         // in the language menu, in the language itself
  std::string_view document_tag;  // the web pages' document language
};

inline constexpr std::size_t kLanguageCount = 5;

inline constexpr std::array<LanguageInfo, kLanguageCount> kLanguages = {{
    {"en", "English", "English", "en"},
    {"sr", "Serbian", "Srpski", "sr-Latn"},
    {"ms", "Malay", "Bahasa Melayu", "ms"},
    {"id", "Indonesian", "Bahasa Indonesia", "id"},
    {"th", "Thai", "\u0e44\u0e17\u0e22", "th"},
}};

}  // namespace kavlud::i18n
