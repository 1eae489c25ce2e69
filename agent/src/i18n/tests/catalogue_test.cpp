#include "i18n/catalogue.hpp"

#include "common/tests/recording_events.hpp"
#include "i18n/catalogue_texts.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

namespace kavlud::i18n {
namespace {

// The current language is one word for the whole process: every test starts
// and ends in English.
class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override { set_current_language("en"); }
  void TearDown() override { set_current_language("en"); }
};

TEST_F(CatalogueTest, LooksKeysUpInTheCurrentLanguage) {
  const struct {
    std::string_view language;
    std::string_view key;
    std::string_view want;
  } cases[] = {
      {"en", "Show Kavlud", "Show Kavlud"},
      {"sr", "Show Kavlud", "Prikaži Kavlud"},
      {"ms", "Quit Kavlud", "Keluar Kavlud"},
      {"id", "Quit Kavlud", "Keluar dari Kavlud"},
      {"th", "Remote desktop", "เดสก์ท็อประยะไกล"},
      {"sr", "&Edit", "Uredi"},            // mnemonics go before the lookup
      {"sr", "&&Foo", "Foo"},              // a text that is no key loses its "&" only
      {"th", "Not a key at all", "Not a key at all"},
      {"th", "Connect to {id}", "เชื่อมต่อกับ {id}"},  // placeholders stay unfilled
      {"sr", "kavlud-agent", "Kavlud"},
      {"th", "kavlud-agent", "Kavlud"},
      {"sr", "&kavlud-agent", "kavlud-agent"},  // the product name is matched before "&" goes
      {"sr", "active", "aktivno"},              // case matters: "Active" is another key
      {"sr", "Active", "Aktivno"},
      {"ms", "Forbidden.", "Dilarang."},
      {"xx", "Show Kavlud", "Show Kavlud"},
  };
  for (const auto& c : cases) {
    set_current_language(c.language);
    EXPECT_EQ(translate_text(c.key), c.want) << c.language << " " << c.key;
  }
}

TEST_F(CatalogueTest, TheIndexOfACodeIsExact) {
  const std::map<std::string_view, std::size_t> cases = {
      {"en", 0}, {"sr", 1}, {"ms", 2}, {"id", 3}, {"th", 4}, {"SR", 0},
      {"sr-RS", 0}, {" sr", 0}, {"", 0}, {"xx", 0}, {"thai", 0},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(language_index(code), want) << code;
  set_current_language("id");
  EXPECT_EQ(current_language_index(), 3u);
  set_current_language("sr-RS");
  EXPECT_EQ(current_language_index(), 0u);
}

TEST(CatalogueStore, NamesTheLanguageWhoseCatalogueDoesNotParse) {
  std::array<std::string_view, kLanguageCount> texts = detail::kCatalogueTexts;
  texts[1] = "{\"Show Kavlud\": 3}";
  auto store = detail::parse_catalogue_store(texts);
  ASSERT_FALSE(store.has_value());
  EXPECT_TRUE(store.error().starts_with("validated Serbian catalog: ")) << store.error();
  texts[1] = detail::kCatalogueTexts[1];
  texts[4] = "[]";
  store = detail::parse_catalogue_store(texts);
  ASSERT_FALSE(store.has_value());
  EXPECT_TRUE(store.error().starts_with("validated Thai catalog: ")) << store.error();
  texts[4] = "{\"a\": \"b\"} x";
  EXPECT_FALSE(detail::parse_catalogue_store(texts).has_value());
}

TEST(CatalogueStore, TheEmbeddedCataloguesHoldTheSameKeys) {
  auto store = detail::parse_catalogue_store(detail::kCatalogueTexts);
  ASSERT_TRUE(store.has_value()) << store.error();
  for (const auto& catalogue : *store) {
    ASSERT_EQ(catalogue.size(), (*store)[0].size());
    EXPECT_TRUE(std::equal(catalogue.begin(), catalogue.end(), (*store)[0].begin(),
                           [](const auto& a, const auto& b) { return a.first == b.first; }));
  }
  for (const auto& [key, text] : (*store)[0]) EXPECT_EQ(key, text);
}

TEST_F(CatalogueTest, ManyThreadsLookUpAtOnce) {
  set_current_language("th");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (translate_text("File transfer") != "การโอนไฟล์") ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A menu item kept in memory; `fail_*` makes one of its calls fail.
class FakeItem final : public MenuItem {
 public:
  explicit FakeItem(std::string text, std::vector<std::shared_ptr<MenuItem>> children = {}, bool submenu = false)
      : text_(std::move(text)), children_(std::move(children)), submenu_(submenu || !children_.empty()) {}

  std::expected<std::string, std::string> text() const override {
    if (fail_text) return std::unexpected("no text");
    return text_;
  }
  std::expected<void, std::string> set_text(std::string_view text) override {
    if (fail_set) return std::unexpected("read-only");
    text_ = text;
    return {};
  }
  bool is_submenu() const override { return submenu_; }
  std::expected<std::vector<std::shared_ptr<MenuItem>>, std::string> items() const override {
    if (fail_items) return std::unexpected("no items");
    return children_;
  }

  const std::string& current() const { return text_; }
  bool fail_text = false;
  bool fail_set = false;
  bool fail_items = false;

 private:
  std::string text_;
  std::vector<std::shared_ptr<MenuItem>> children_;
  bool submenu_;
};

class FakeMenu final : public Menu {
 public:
  explicit FakeMenu(std::vector<std::shared_ptr<MenuItem>> items) : items_(std::move(items)) {}
  std::expected<std::vector<std::shared_ptr<MenuItem>>, std::string> items() const override { return items_; }

 private:
  std::vector<std::shared_ptr<MenuItem>> items_;
};

// A shell whose default menu is an "Edit" submenu with "Undo", "Copy" and a
// nested "View" submenu holding "Toggle Full Screen": built anew in English
// on every call, as a real shell builds it.
class FakeShell final : public LanguageShell {
 public:
  std::expected<std::shared_ptr<Menu>, std::string> build_default_menu() override {
    ++builds;
    if (fail_build) return std::unexpected("no menu");
    auto full_screen = std::make_shared<FakeItem>("Toggle Full Screen");
    auto view = std::make_shared<FakeItem>("&View", std::vector<std::shared_ptr<MenuItem>>{full_screen});
    auto undo = std::make_shared<FakeItem>("Undo");
    auto copy = std::make_shared<FakeItem>("&Copy");
    auto edit = std::make_shared<FakeItem>("&Edit", std::vector<std::shared_ptr<MenuItem>>{undo, copy, view});
    built = {edit, undo, copy, view, full_screen};
    return std::make_shared<FakeMenu>(std::vector<std::shared_ptr<MenuItem>>{edit});
  }
  std::expected<void, std::string> install_application_menu(const std::shared_ptr<Menu>& menu) override {
    installed = menu;
    return {};
  }
  void relabel_tray_menu() override {
    ++tray_relabels;
    tray_show = translate_text("Show Kavlud");
  }
  AppEvents& events() override { return recorded; }

  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& item : built) out.push_back(item->current());
    return out;
  }

  int builds = 0;
  int tray_relabels = 0;
  bool fail_build = false;
  std::string tray_show;
  std::vector<std::shared_ptr<FakeItem>> built;
  std::shared_ptr<Menu> installed;
  testing::RecordingEvents recorded;
};

TEST_F(CatalogueTest, ApplyingALanguageRelabelsAndTellsTheWindowsOnce) {
  FakeShell shell;
  EXPECT_TRUE(apply_language(shell, "sr"));
  EXPECT_FALSE(apply_language(shell, "sr"));
  EXPECT_EQ(shell.builds, 1);
  EXPECT_EQ(shell.tray_relabels, 1);
  EXPECT_EQ(shell.tray_show, "Prikaži Kavlud");
  EXPECT_NE(shell.installed, nullptr);
  EXPECT_EQ(shell.texts(), (std::vector<std::string>{"Uredi", "Opozovi", "Kopiraj", "Prikaz", "Uključi/isključi ceo ekran"}));
  EXPECT_EQ(shell.recorded.named("language-changed"), std::vector<nlohmann::json>{"sr"});

  // Rebuilt from English, so no Serbian text is left behind.
  EXPECT_TRUE(apply_language(shell, "th"));
  EXPECT_EQ(shell.texts(), (std::vector<std::string>{"แก้ไข", "เลิกทำ", "คัดลอก", "มุมมอง", "สลับโหมดเต็มหน้าจอ"}));
  EXPECT_EQ(shell.recorded.named("language-changed"), (std::vector<nlohmann::json>{"sr", "th"}));
}

TEST_F(CatalogueTest, LanguagesThatMapToTheSameIndexChangeNothing) {
  FakeShell shell;
  set_current_language("xx");
  EXPECT_FALSE(apply_language(shell, "en"));
  EXPECT_FALSE(apply_language(shell, "SR"));  // no normalising: English
  EXPECT_EQ(shell.builds, 0);
  EXPECT_EQ(shell.recorded.total(), 0u);
}

TEST_F(CatalogueTest, AFailingMenuStillRelabelsTheTrayAndSendsTheEvent) {
  FakeShell shell;
  shell.fail_build = true;
  EXPECT_TRUE(apply_language(shell, "ms"));
  EXPECT_EQ(shell.installed, nullptr);
  EXPECT_EQ(shell.tray_show, "Tunjukkan Kavlud");
  EXPECT_EQ(shell.recorded.count("language-changed"), 1u);
  EXPECT_EQ(current_language_index(), 2u);
}

TEST_F(CatalogueTest, RelabellingSkipsTheStepsThatFail) {
  set_current_language("id");
  auto unreadable = std::make_shared<FakeItem>("Undo");
  unreadable->fail_text = true;
  auto fixed = std::make_shared<FakeItem>("Redo");
  fixed->fail_set = true;
  auto cut = std::make_shared<FakeItem>("Cut");
  auto closed = std::make_shared<FakeItem>("Window", std::vector<std::shared_ptr<MenuItem>>{cut});
  closed->fail_items = true;
  auto paste = std::make_shared<FakeItem>("Paste");
  auto help = std::make_shared<FakeItem>("Help", std::vector<std::shared_ptr<MenuItem>>{}, true);
  relabel_menu_items({unreadable, fixed, nullptr, closed, paste, help});
  EXPECT_EQ(unreadable->current(), "Undo");
  EXPECT_EQ(fixed->current(), "Redo");
  EXPECT_EQ(closed->current(), "Jendela");  // its own text first, then its items fail
  EXPECT_EQ(cut->current(), "Cut");
  EXPECT_EQ(paste->current(), "Tempel");
  EXPECT_EQ(help->current(), "Bantuan");
}

}  // namespace
}  // namespace kavlud::i18n
