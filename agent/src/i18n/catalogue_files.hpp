#pragma once
// The message catalogue files and what is generated from them.
//
// The five files web/locales/<code>.json (English, Serbian, Malay, Indonesian,
// Thai) are the one source of every user-visible text, native and web; each
// maps an English text (the key) to its text in that language. Beside them,
// web/locales/aliases.json maps older wordings of back-end messages to the key
// each stands for; only the web runtime uses it.
//
// The build runs kavlud-i18n-generate over these files. It checks them with
// check_catalogues() and writes the native table (the files' text unchanged,
// compiled into kavlud_i18n) and the page script "/i18n-messages.js". A file
// that breaks a rule below fails the build with a line naming file and key.

#include "i18n/languages.hpp"

#include <array>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kavlud::i18n {

// One member of a catalogue file, in file order.
struct CatalogueEntry {
  std::string key;
  std::string text;
};
using CatalogueEntries = std::vector<CatalogueEntry>;

// The placeholders of `text` in order of appearance: "{name}", ":name" (a name
// is an ASCII letter followed by ASCII letters, digits or underscores) and
// "%s", each returned as it stands in the text.
[[nodiscard]] std::vector<std::string> placeholders_of(std::string_view text);

// Reads one catalogue (or the alias table): a JSON object whose values are all
// strings, no member name twice. The error is one line without file name.
[[nodiscard]] std::expected<CatalogueEntries, std::string> read_catalogue(std::string_view text);

// The stored form every file must have: "{", one `  "key": "text"` line per
// member joined by ",", "}", one newline at the end; non-ASCII characters as
// themselves, only the escapes JSON requires.
[[nodiscard]] std::string stored_form(const CatalogueEntries& entries);

// The files as the generator reads them: the text of each language file in
// language-index order, the alias table's text, and the names used in errors.
struct CatalogueSources {
  std::array<std::string_view, kLanguageCount> texts;
  std::array<std::string_view, kLanguageCount> names;
  std::string_view aliases;
  std::string_view aliases_name;
};

// The parsed files once every rule holds.
struct CheckedCatalogues {
  std::array<CatalogueEntries, kLanguageCount> languages;
  CatalogueEntries aliases;
};

// Every rule the files must keep: each file is in its stored form with its
// members in ascending code-point order of the keys; all five hold the same
// keys; in English every text equals its key; every text is non-empty, holds
// the same placeholders as its key (the same multiset: a translation may put
// them in another order) and never mixes "%s" with named placeholders;
// "kavlud-agent" is no key; each alias names an English key. Fails with the
// first broken rule, naming the file and the key.
[[nodiscard]] std::expected<CheckedCatalogues, std::string> check_catalogues(const CatalogueSources& sources);

// The three lines of "/i18n-messages.js": the generated-file comment, then
// `window.KavludMessages = {...};` with the five languages in index order and
// `window.KavludMessageAliases = {...};`, both compact JSON with non-ASCII
// characters as themselves.
[[nodiscard]] std::string web_messages_script(const CheckedCatalogues& catalogues);

// A C++ source defining kavlud::i18n::detail::kCatalogueTexts (see
// catalogue_texts.hpp) with each file's text unchanged, in index order. Fails
// when a text holds the raw-literal terminator, which no catalogue needs.
[[nodiscard]] std::expected<std::string, std::string> native_table_source(
    const std::array<std::string_view, kLanguageCount>& texts);

}  // namespace kavlud::i18n
