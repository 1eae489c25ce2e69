// The catalogue files of the repository: they keep every rule, hold the
// texts the product fixes, translate every key, and the build's generated
// page script is what they give.

#include "i18n/catalogue_files.hpp"

#include "common/user_files.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace kavlud::i18n {
namespace {

std::string read_source(const std::string& path) {
  auto text = read_file_bounded(path, 16u << 20);
  EXPECT_TRUE(text.has_value()) << path;
  return text.value_or("");
}

class CatalogueFilesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (std::size_t i = 0; i < kLanguageCount; ++i) {
      names_[i] = std::string(kLanguages[i].code) + ".json";
      texts_[i] = read_source(std::string(KAVLUD_LOCALES_DIR) + "/" + names_[i]);
    }
    aliases_ = read_source(std::string(KAVLUD_LOCALES_DIR) + "/aliases.json");
  }

  static CatalogueSources sources() {
    CatalogueSources out;
    for (std::size_t i = 0; i < kLanguageCount; ++i) {
      out.texts[i] = texts_[i];
      out.names[i] = names_[i];
    }
    out.aliases = aliases_;
    out.aliases_name = "aliases.json";
    return out;
  }

  static std::map<std::string, std::string> language(const CheckedCatalogues& checked, std::size_t index) {
    std::map<std::string, std::string> out;
    for (const auto& entry : checked.languages[index]) out.emplace(entry.key, entry.text);
    return out;
  }

  static inline std::array<std::string, kLanguageCount> texts_;
  static inline std::array<std::string, kLanguageCount> names_;
  static inline std::string aliases_;
};

TEST_F(CatalogueFilesTest, KeepEveryRule) {
  auto checked = check_catalogues(sources());
  ASSERT_TRUE(checked.has_value()) << checked.error();
  EXPECT_EQ(checked->languages[0].size(), 532u);
  EXPECT_EQ(checked->aliases.size(), 35u);
}

TEST_F(CatalogueFilesTest, HoldTheFixedTexts) {
  auto checked = check_catalogues(sources());
  ASSERT_TRUE(checked.has_value()) << checked.error();
  const struct {
    std::string_view key;
    std::array<std::string_view, 4> texts;  // sr, ms, id, th
  } rows[] = {
      {"Show Kavlud", {"Prikaži Kavlud", "Tunjukkan Kavlud", "Tampilkan Kavlud", "แสดง Kavlud"}},
      {"Quit Kavlud", {"Zatvori Kavlud", "Keluar Kavlud", "Keluar dari Kavlud", "ออกจาก Kavlud"}},
      {"File transfer", {"Prenos datoteka", "Pemindahan fail", "Transfer berkas", "การโอนไฟล์"}},
      {"Remote desktop", {"Udaljena radna površina", "Desktop jauh", "Desktop jarak jauh", "เดสก์ท็อประยะไกล"}},
      {"Choose a file to send",
       {"Izaberite datoteku za slanje", "Pilih fail untuk dihantar", "Pilih berkas untuk dikirim", "เลือกไฟล์ที่จะส่ง"}},
      {"About Kavlud", {"O aplikaciji Kavlud", "Perihal Kavlud", "Tentang Kavlud", "เกี่ยวกับ Kavlud"}},
      {"(and :count more error)",
       {"(i još :count greška)", "(dan :count lagi ralat)", "(dan :count kesalahan lainnya)",
        "(และข้อผิดพลาดอีก :count รายการ)"}},
      {"(and :count more errors)",
       {"(i još :count grešaka)", "(dan :count lagi ralat)", "(dan :count kesalahan lainnya)",
        "(และข้อผิดพลาดอีก :count รายการ)"}},
      {"Downloading update: {percent}%",
       {"Preuzimanje ažuriranja: {percent}%", "Memuat turun kemas kini: {percent}%", "Mengunduh pembaruan: {percent}%",
        "กำลังดาวน์โหลดอัปเดต: {percent}%"}},
      {"Relay service failed to allocate session on node [%s]: %s",
       {"Usluga releja nije uspela da dodeli sesiju na čvoru [%s]: %s",
        "Perkhidmatan geganti gagal memperuntukkan sesi pada nod [%s]: %s",
        "Layanan relai gagal mengalokasikan sesi pada node [%s]: %s",
        "บริการรีเลย์ล้มเหลวในการจัดสรรเซสชันบนโหนด [%s]: %s"}},
      {"Done", {"Završeno", "Selesai", "Selesai", "เสร็จแล้ว"}},
      {"Ended", {"Završeno", "Tamat", "Berakhir", "สิ้นสุดแล้ว"}},
      {"Finished", {"Završeno", "Selesai", "Selesai", "เสร็จสิ้น"}},
  };
  for (std::size_t index = 1; index < kLanguageCount; ++index) {
    const auto texts = language(*checked, index);
    for (const auto& row : rows) EXPECT_EQ(texts.at(std::string(row.key)), row.texts[index - 1]) << row.key;
  }
}

// Every key has a text of its own in every language: a copy of the English
// would show English to a user who chose another language. Texts that are
// rightly the same in a language (a proper name, a number) are listed here;
// none is needed today.
TEST_F(CatalogueFilesTest, TranslateEveryKey) {
  const std::set<std::pair<std::string_view, std::string_view>> same_as_english = {};
  auto checked = check_catalogues(sources());
  ASSERT_TRUE(checked.has_value()) << checked.error();
  for (std::size_t index = 1; index < kLanguageCount; ++index) {
    for (const auto& entry : checked->languages[index]) {
      if (same_as_english.contains({kLanguages[index].code, entry.key})) continue;
      EXPECT_NE(entry.text, entry.key) << kLanguages[index].code << ": " << entry.key;
    }
  }
}

TEST_F(CatalogueFilesTest, HoldTheApplicationMenuTexts) {
  auto checked = check_catalogues(sources());
  ASSERT_TRUE(checked.has_value()) << checked.error();
  const auto english = language(*checked, 0);
  for (std::string_view key : {"About Kavlud", "Hide Kavlud", "Hide Others", "Show All", "Services", "Edit", "Undo",
                               "Redo", "Cut", "Copy", "Paste", "Select All", "View", "Toggle Full Screen", "Window",
                               "Minimize", "Maximize", "Close Window", "Help"}) {
    EXPECT_TRUE(english.contains(std::string(key))) << key;
  }
}

TEST_F(CatalogueFilesTest, TheBuiltPageScriptIsWhatTheFilesGive) {
  auto checked = check_catalogues(sources());
  ASSERT_TRUE(checked.has_value()) << checked.error();
  EXPECT_EQ(read_source(KAVLUD_WEB_MESSAGES), web_messages_script(*checked));
}

}  // namespace
}  // namespace kavlud::i18n
