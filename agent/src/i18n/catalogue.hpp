#pragma once
// Native texts in the user's language: the catalogue lookup, the process-wide
// current language, and switching it together with the application menu, the
// tray and every window.
//
// Every user-visible text is written in English in the code and passed
// through translate_text(), which looks it up as a catalogue key. The
// catalogues are the files of web/locales, embedded when the agent is built
// (catalogue_files.hpp); the web pages get the same texts.

#include "common/app_events.hpp"

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kavlud::i18n {

// The text of `key` in the current language, as a new string. "kavlud-agent"
// (the package name) gives "Kavlud". Otherwise every "&" (a menu mnemonic) is
// removed and the rest looked up; a text that is no key comes back as it is
// without its "&". Placeholders stay as they stand. Any thread; the first call
// of the process builds the catalogue store.
[[nodiscard]] std::string translate_text(std::string_view key);

// Builds the catalogue store if no call has yet. A catalogue that does not
// parse is a defect of the build: the agent stops with "validated <Language>
// catalog: <parser error>". translate_text() calls it; calling it early moves
// the parsing out of the first lookup.
void load_catalogs();

// The index of a configured language: exactly "sr", "ms", "id" or "th" give
// 1 to 4; anything else, "en", "SR" and "sr-RS" included, gives 0 (English).
// No trimming or case folding: the configuration holds codes as stored.
[[nodiscard]] std::size_t language_index(std::string_view code);

// The current language index, 0 (English) until set-up stores one.
[[nodiscard]] std::size_t current_language_index();

// Set-up's first step: makes `code` the current language, relabelling nothing
// and sending no event. Afterwards only apply_language() changes it.
void set_current_language(std::string_view code);

// One item of a shell menu as the relabelling walks it: a plain, check,
// icon or predefined item, or a submenu. A test seam by design: the
// program's application menu has no items (EmptyMenu in app/run_agent.cpp;
// the window shows no menu bar), so only tests implement items.
class MenuItem {
 public:
  MenuItem() = default;
  MenuItem(const MenuItem&) = delete;
  MenuItem& operator=(const MenuItem&) = delete;
  virtual ~MenuItem() = default;

  [[nodiscard]] virtual std::expected<std::string, std::string> text() const = 0;
  virtual std::expected<void, std::string> set_text(std::string_view text) = 0;
  // Whether the item opens a submenu, whose items items() gives.
  [[nodiscard]] virtual bool is_submenu() const = 0;
  [[nodiscard]] virtual std::expected<std::vector<std::shared_ptr<MenuItem>>, std::string> items() const = 0;
};

// A menu: its items in menu order.
class Menu {
 public:
  Menu() = default;
  Menu(const Menu&) = delete;
  Menu& operator=(const Menu&) = delete;
  virtual ~Menu() = default;

  [[nodiscard]] virtual std::expected<std::vector<std::shared_ptr<MenuItem>>, std::string> items() const = 0;
};

// What a language switch changes in the shell: the application handle as
// this area sees it. The shell implements it; its calls may come from any
// thread (apply_language runs on the runtime's workers), so it moves GTK work
// to the main thread itself, holding no lock across that hop.
class LanguageShell {
 public:
  LanguageShell() = default;
  LanguageShell(const LanguageShell&) = delete;
  LanguageShell& operator=(const LanguageShell&) = delete;
  virtual ~LanguageShell() = default;

  // A new copy of the shell's default application menu, its texts in English.
  [[nodiscard]] virtual std::expected<std::shared_ptr<Menu>, std::string> build_default_menu() = 0;
  // Installs `menu` as the application menu.
  virtual std::expected<void, std::string> install_application_menu(const std::shared_ptr<Menu>& menu) = 0;
  // Sets the tray items "show" and "tray-exit" to translate_text("Show
  // Kavlud") and translate_text("Quit Kavlud").
  virtual void relabel_tray_menu() = 0;
  // Where "language-changed" goes: every window.
  [[nodiscard]] virtual AppEvents& events() = 0;
};

// Passes every item's text through translate_text() and sets it back, in
// menu order; a submenu's own text first, then its items. A step that fails
// (reading a text or a submenu's items, setting a text) is skipped and the
// walk goes on.
void relabel_menu_items(const std::vector<std::shared_ptr<MenuItem>>& items);

// Builds the default application menu anew (so its texts start English),
// translates it and installs it. Each failing step is skipped silently.
void relabel_window_menus(LanguageShell& shell);

// Makes `configured_language` (the configuration's language) the current
// language. Only when that changes the current index: relabels the
// application menu and the tray and sends "language-changed" with
// `configured_language` as a JSON string to every window; failures there are
// dropped. Two calls for one language relabel once. Returns whether the index
// changed. Any thread.
bool apply_language(LanguageShell& shell, std::string_view configured_language);

}  // namespace kavlud::i18n
