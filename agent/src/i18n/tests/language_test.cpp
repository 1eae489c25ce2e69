#include "i18n/language.hpp"

#include "platform/tests/fake_environment.hpp"

#include <gtest/gtest.h>

#include <map>

namespace kavlud::i18n {
namespace {

using kavlud::testing::FakeEnvironment;

TEST(NormalizeLanguageCode, Table) {
  const struct {
    std::string_view text;
    std::optional<std::string> want;
  } cases[] = {
      {"en", "en"},         {"sr_RS@latin", "sr"}, {"SR", "sr"},   {" th-TH ", "th"}, {"ms.UTF-8", "ms"},
      {"id@x", "id"},       {"sr-RS", "sr"},       {"pt_BR", {}},  {"zh", {}},        {"srp", {}},
      {"", {}},             {"   ", {}},           {"-en", {}},    {"de", {}},        {"\u00a0en\u2003", "en"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_language_code(c.text), c.want) << c.text;
}

TEST(ResolveLanguage, PrefersTheServiceOnlyWhileTheRevisionIsUnchanged) {
  EXPECT_EQ(resolve_language("en", "sr-RS", true), "sr");
  EXPECT_EQ(resolve_language("th", "sr", false), "th");  // the user picked a language meanwhile
  EXPECT_EQ(resolve_language("ms", "de", true), "ms");
  EXPECT_EQ(resolve_language("ms", std::nullopt, true), "ms");
  EXPECT_EQ(resolve_language("xx", "de", true), "en");
  EXPECT_EQ(resolve_language("xx", std::nullopt, false), "en");
}

TEST(ResolveLanguage, ComparesTheRevisionsOfStartAndAnswer) {
  const struct {
    std::string_view current;
    std::optional<std::string> preferred;
    std::uint64_t at_start, now;
    std::string want;
  } cases[] = {
      {"sr", "th", 5, 5, "th"},
      {"sr", "th", 5, 6, "sr"},
      {"xx", std::nullopt, 0, 0, "en"},
      {"sr", "pt", 1, 1, "sr"},
      {"sr", " TH-th ", 7, 7, "th"},
      {"id", "", 2, 2, "id"},
      {"ms", "sr", UINT64_MAX, 0, "ms"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_language(c.current, c.preferred, c.at_start, c.now), c.want) << c.current << " " << c.at_start;
  }
}

TEST(DetectSystemLanguage, Table) {
  const std::string not_utf8("sr\xff", 3);
  const struct {
    FakeEnvironment env;
    std::string want;
  } cases[] = {
      {{}, "en"},
      {{{"LANG", "sr_RS.UTF-8"}}, "sr"},
      {{{"LC_ALL", "  "}, {"LC_MESSAGES", "th_TH.UTF-8"}, {"LANG", "sr_RS"}}, "th"},
      {{{"LC_ALL", "C.UTF-8"}, {"LANGUAGE", "sr"}}, "en"},  // C locale: LANGUAGE not consulted
      {{{"LANG", "posix"}, {"LANGUAGE", "sr"}}, "en"},
      {{{"LANG", "en_US.UTF-8"}, {"LANGUAGE", " : id_ID:sr"}}, "id"},
      {{{"LANG", "sr_RS.UTF-8"}, {"LANGUAGE", "de:sr"}}, "en"},  // only the first piece counts
      {{{"LANG", "ms_MY"}, {"LANGUAGE", "::"}}, "ms"},
      {{{"LC_ALL", not_utf8}, {"LANG", "id_ID"}}, "id"},
      {{{"LANG", "de_DE"}}, "en"},
      {{{"LANG", "sr_RS.UTF-8"}, {"LANGUAGE", ":th"}}, "th"},
      {{{"LANG", "sr_RS.UTF-8"}, {"LANGUAGE", "   "}}, "sr"},
      {{{"LC_ALL", "   "}, {"LC_MESSAGES", "ms_MY"}}, "ms"},
      {{{"LANG", "sr_RS@latin"}}, "sr"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(detect_system_language(cases[i].env), cases[i].want) << i;
}

}  // namespace
}  // namespace kavlud::i18n
