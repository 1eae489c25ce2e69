#pragma once
// Inside the catalogue lookup: the five catalogue files' text as the build
// embedded it (unchanged, in language-index order; the definition is
// generated from web/locales/*.json) and the store parsed from it.

#include "i18n/languages.hpp"

#include <array>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace kavlud::i18n::detail {

extern const std::array<std::string_view, kLanguageCount> kCatalogueTexts;

// One catalogue: key to text, in ascending key order.
using Catalogue = std::map<std::string, std::string, std::less<>>;
using CatalogueStore = std::array<Catalogue, kLanguageCount>;

// Parses the five texts in index order. Fails with "validated <Language>
// catalog: <parser error>" for the first that is no JSON object of texts.
[[nodiscard]] std::expected<CatalogueStore, std::string> parse_catalogue_store(
    const std::array<std::string_view, kLanguageCount>& texts);

}  // namespace kavlud::i18n::detail
