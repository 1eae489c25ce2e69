#include "i18n/catalogue.hpp"

#include "common/log.hpp"
#include "i18n/catalogue_files.hpp"
#include "i18n/catalogue_texts.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace kavlud::i18n {
namespace {

constexpr std::string_view kProductNameKey = "kavlud-agent";
constexpr std::string_view kProductName = "Kavlud";

// Written only by set_current_language() and apply_language(); every lookup
// reads it once, so one lookup never mixes two languages.
std::atomic<std::size_t> g_current_index{0};

std::once_flag g_store_once;
const detail::CatalogueStore* g_store = nullptr;

const detail::CatalogueStore& store() {
  std::call_once(g_store_once, [] {
    auto parsed = detail::parse_catalogue_store(detail::kCatalogueTexts);
    if (!parsed) {
      // The catalogues were checked when the agent was built, so this is a
      // broken build, not a condition to run on with.
      log_line("i18n", parsed.error());
      std::abort();
    }
    // Lives for the rest of the process: lookups may run during shutdown.
    g_store = new detail::CatalogueStore(std::move(*parsed));
  });
  return *g_store;
}

}  // namespace

namespace detail {

std::expected<CatalogueStore, std::string> parse_catalogue_store(
    const std::array<std::string_view, kLanguageCount>& texts) {
  CatalogueStore out;
  for (std::size_t index = 0; index < kLanguageCount; ++index) {
    auto entries = read_catalogue(texts[index]);
    if (!entries) {
      return std::unexpected("validated " + std::string(kLanguages[index].english_name) + " catalog: " +
                             entries.error());
    }
    for (CatalogueEntry& entry : *entries) out[index].insert_or_assign(std::move(entry.key), std::move(entry.text));
  }
  return out;
}

}  // namespace detail

void load_catalogs() { (void)store(); }

std::string translate_text(std::string_view key) {
  const detail::CatalogueStore& catalogues = store();
  if (key == kProductNameKey) return std::string(kProductName);
  std::string lookup;
  lookup.reserve(key.size());
  for (char c : key) {
    if (c != '&') lookup += c;
  }
  const detail::Catalogue& catalogue = catalogues[g_current_index.load() % kLanguageCount];
  if (const auto it = catalogue.find(lookup); it != catalogue.end()) return it->second;
  return lookup;
}

std::size_t language_index(std::string_view code) {
  for (std::size_t index = 1; index < kLanguageCount; ++index) {
    if (code == kLanguages[index].code) return index;
  }
  return 0;
}

std::size_t current_language_index() { return g_current_index.load(); }

void set_current_language(std::string_view code) { g_current_index.store(language_index(code)); }

void relabel_menu_items(const std::vector<std::shared_ptr<MenuItem>>& items) {
  for (const std::shared_ptr<MenuItem>& item : items) {
    if (!item) continue;
    if (auto text = item->text()) (void)item->set_text(translate_text(*text));
    if (!item->is_submenu()) continue;
    if (auto children = item->items()) relabel_menu_items(*children);
  }
}

void relabel_window_menus(LanguageShell& shell) {
  auto menu = shell.build_default_menu();
  if (!menu || !*menu) return;
  if (auto items = (*menu)->items()) relabel_menu_items(*items);
  (void)shell.install_application_menu(*menu);
}

bool apply_language(LanguageShell& shell, std::string_view configured_language) {
  const std::size_t index = language_index(configured_language);
  if (g_current_index.exchange(index) == index) return false;
  relabel_window_menus(shell);
  shell.relabel_tray_menu();
  (void)shell.events().emit_all("language-changed", nlohmann::json(std::string(configured_language)));
  return true;
}

}  // namespace kavlud::i18n
