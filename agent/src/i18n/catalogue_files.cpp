#include "i18n/catalogue_files.hpp"

#include "common/json.hpp"

#include <algorithm>
#include <set>
#include <utility>

namespace kavlud::i18n {
namespace {

// A catalogue is about a quarter of a megabyte in its largest language.
constexpr std::size_t kMaxCatalogueBytes = 8u << 20;

constexpr std::string_view kProductNameKey = "kavlud-agent";
constexpr std::string_view kRawTerminator = ")kavlud_catalogue\"";

constexpr bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr bool is_name_char(char c) { return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_'; }

// The length of the name that starts at `at` (a letter, then name characters),
// or 0 when none starts there.
std::size_t name_length(std::string_view text, std::size_t at) {
  if (at >= text.size() || !is_ascii_letter(text[at])) return 0;
  std::size_t end = at + 1;
  while (end < text.size() && is_name_char(text[end])) ++end;
  return end - at;
}

std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

std::string problem(std::string_view file, std::string_view key, std::string_view what) {
  return std::string(file) + ": key " + json_string(key) + ": " + std::string(what);
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ' ';
    out += item;
  }
  return out.empty() ? "none" : out;
}

// Where the stored form and the file first differ, as "line N".
std::string first_difference(std::string_view want, std::string_view have) {
  const auto [w, h] = std::mismatch(want.begin(), want.end(), have.begin(), have.end());
  const auto line = 1 + std::count(have.begin(), h, '\n');
  return "line " + std::to_string(line);
}

std::expected<CatalogueEntries, std::string> read_stored(std::string_view text, std::string_view name) {
  auto entries = read_catalogue(text);
  if (!entries) return std::unexpected(std::string(name) + ": " + entries.error());
  if (const std::string want = stored_form(*entries); want != text) {
    return std::unexpected(std::string(name) + ": not in the stored form (two-space indentation, one member per " +
                           "line, characters as themselves, one newline at the end) from " +
                           first_difference(want, text));
  }
  for (std::size_t i = 1; i < entries->size(); ++i) {
    if (!((*entries)[i - 1].key < (*entries)[i].key)) {
      return std::unexpected(problem(name, (*entries)[i].key, "out of ascending code-point order"));
    }
  }
  return entries;
}

std::expected<void, std::string> check_text(std::string_view file, const CatalogueEntry& english,
                                            const CatalogueEntry& entry) {
  if (entry.text.empty()) return std::unexpected(problem(file, entry.key, "empty text"));
  std::vector<std::string> want = placeholders_of(english.key);
  std::vector<std::string> have = placeholders_of(entry.text);
  std::sort(want.begin(), want.end());
  std::sort(have.begin(), have.end());
  if (want != have) {
    return std::unexpected(problem(file, entry.key, "placeholders " + joined(have) + ", the key has " + joined(want)));
  }
  const bool positional = std::count(have.begin(), have.end(), "%s") > 0;
  if (positional && static_cast<std::size_t>(std::count(have.begin(), have.end(), "%s")) != have.size()) {
    return std::unexpected(problem(file, entry.key, "mixes %s with named placeholders"));
  }
  return {};
}

}  // namespace

std::vector<std::string> placeholders_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '{') {
      const std::size_t n = name_length(text, i + 1);
      if (n > 0 && i + 1 + n < text.size() && text[i + 1 + n] == '}') {
        out.emplace_back(text.substr(i, n + 2));
        i += n + 2;
        continue;
      }
    } else if (c == ':') {
      if (const std::size_t n = name_length(text, i + 1); n > 0) {
        out.emplace_back(text.substr(i, n + 1));
        i += n + 1;
        continue;
      }
    } else if (c == '%' && i + 1 < text.size() && text[i + 1] == 's') {
      out.emplace_back("%s");
      i += 2;
      continue;
    }
    ++i;
  }
  return out;
}

std::expected<CatalogueEntries, std::string> read_catalogue(std::string_view text) {
  json::Value value = KAVLUD_TRY(json::parse(text, kMaxCatalogueBytes));
  const json::Object* object = value.as_object();
  if (object == nullptr) return std::unexpected(json::invalid_type(value, "an object of texts"));
  CatalogueEntries entries;
  entries.reserve(object->size());
  std::set<std::string_view> seen;
  for (const json::Member& member : *object) {
    const std::string* member_text = member.value.as_string();
    if (member_text == nullptr) {
      return std::unexpected(json_string(member.key) + ": " + json::invalid_type(member.value, "a text"));
    }
    if (!seen.insert(member.key).second) {
      return std::unexpected(json::duplicate_field(member.key, member.value.position()));
    }
    entries.push_back(CatalogueEntry{member.key, *member_text});
  }
  return entries;
}

std::string stored_form(const CatalogueEntries& entries) {
  if (entries.empty()) return "{}\n";
  std::string out = "{\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out += "  ";
    out += json_string(entries[i].key);
    out += ": ";
    out += json_string(entries[i].text);
    out += i + 1 < entries.size() ? ",\n" : "\n";
  }
  out += "}\n";
  return out;
}

std::expected<CheckedCatalogues, std::string> check_catalogues(const CatalogueSources& sources) {
  CheckedCatalogues out;
  for (std::size_t index = 0; index < kLanguageCount; ++index) {
    out.languages[index] = KAVLUD_TRY(read_stored(sources.texts[index], sources.names[index]));
  }
  const CatalogueEntries& english = out.languages[0];
  std::set<std::string_view> english_keys;
  for (const CatalogueEntry& entry : english) {
    if (entry.key == kProductNameKey) {
      return std::unexpected(problem(sources.names[0], entry.key, "the product name is translated by the code"));
    }
    if (entry.text != entry.key) return std::unexpected(problem(sources.names[0], entry.key, "the text differs from the key"));
    english_keys.insert(entry.key);
  }
  for (std::size_t index = 0; index < kLanguageCount; ++index) {
    const CatalogueEntries& entries = out.languages[index];
    const std::string_view file = sources.names[index];
    for (std::size_t i = 0; i < std::max(entries.size(), english.size()); ++i) {
      if (i >= entries.size()) return std::unexpected(problem(file, english[i].key, "missing"));
      if (i >= english.size() || entries[i].key != english[i].key) {
        const bool known = english_keys.contains(entries[i].key);
        return std::unexpected(problem(file, known ? english[i].key : entries[i].key,
                                       known ? "missing" : "not a key of " + std::string(sources.names[0])));
      }
      KAVLUD_TRY(check_text(file, english[i], entries[i]));
    }
  }
  auto aliases = read_stored(sources.aliases, sources.aliases_name);
  if (!aliases) return std::unexpected(aliases.error());
  for (const CatalogueEntry& alias : *aliases) {
    if (!english_keys.contains(alias.text)) {
      return std::unexpected(problem(sources.aliases_name, alias.key, "stands for " + json_string(alias.text) +
                                                                          ", which is not a key of " +
                                                                          std::string(sources.names[0])));
    }
  }
  out.aliases = std::move(*aliases);
  return out;
}

std::string web_messages_script(const CheckedCatalogues& catalogues) {
  std::string out = "// Generated by scripts/build-locales.mjs. Edit web/locales/*.json.\n";
  out += "window.KavludMessages = {";
  for (std::size_t index = 0; index < kLanguageCount; ++index) {
    if (index > 0) out += ',';
    out += json_string(kLanguages[index].code);
    out += ":{";
    const CatalogueEntries& entries = catalogues.languages[index];
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) out += ',';
      out += json_string(entries[i].key);
      out += ':';
      out += json_string(entries[i].text);
    }
    out += '}';
  }
  out += "};\nwindow.KavludMessageAliases = {";
  for (std::size_t i = 0; i < catalogues.aliases.size(); ++i) {
    if (i > 0) out += ',';
    out += json_string(catalogues.aliases[i].key);
    out += ':';
    out += json_string(catalogues.aliases[i].text);
  }
  out += "};\n";
  return out;
}

std::expected<std::string, std::string> native_table_source(const std::array<std::string_view, kLanguageCount>& texts) {
  std::string out =
      "// Generated from web/locales/*.json by kavlud-i18n-generate. Edit those files, not this one.\n"
      "#include \"i18n/catalogue_texts.hpp\"\n\n"
      "namespace kavlud::i18n::detail {\n\n"
      "const std::array<std::string_view, kLanguageCount> kCatalogueTexts = {\n";
  for (std::string_view text : texts) {
    if (text.find(kRawTerminator) != std::string_view::npos) {
      return std::unexpected("a catalogue holds the text " + json_string(kRawTerminator) + ", which ends the embedded text");
    }
    out += "    std::string_view(R\"kavlud_catalogue(";
    out += text;
    out += kRawTerminator;
    out += "),\n";
  }
  out += "};\n\n}  // namespace kavlud::i18n::detail\n";
  return out;
}

}  // namespace kavlud::i18n
