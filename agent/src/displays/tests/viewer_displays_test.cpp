#include "displays/viewer_displays.hpp"

#include "common/tests/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kavlud::displays {
namespace {

namespace fs = std::filesystem;
using kavlud::testing::read_file;
using kavlud::testing::TempDir;
using kavlud::testing::write_file;

class ViewerDisplaysTest : public ::testing::Test {
 protected:
  [[nodiscard]] fs::path store_path() const { return temp_.path() / "kavlud" / "viewer-displays.json"; }

  testing::TempDir temp_;
  ViewerDisplayPreferences preferences_{UserFiles(temp_.path() / "kavlud")};
};

TEST_F(ViewerDisplaysTest, StoresTheTrimmedIdAndFindsItUnderAnySurroundingWhiteSpace) {
  ASSERT_TRUE(preferences_.save_viewer_displays(" 123456789 ", 2).has_value());
  EXPECT_EQ(testing::read_file(store_path()), "{\n  \"by_target\": {\n    \"123456789\": 2\n  }\n}");
  EXPECT_EQ(preferences_.lookup_viewer_display("123456789"), std::optional<std::uint32_t>(2));
  EXPECT_EQ(preferences_.lookup_viewer_display("\t123456789\n"), std::optional<std::uint32_t>(2));
  EXPECT_EQ(preferences_.lookup_viewer_display("\u00a0123456789\u3000"), std::optional<std::uint32_t>(2));
  EXPECT_EQ(preferences_.lookup_viewer_display("987654321"), std::nullopt);
  EXPECT_EQ(preferences_.viewer_displays_path(), std::optional<fs::path>(store_path()));
}

TEST_F(ViewerDisplaysTest, ABlankIdIsNeverStoredOrLookedUp) {
  for (const char* blank : {"", "   ", "\t\n", "\u2003"}) {
    EXPECT_TRUE(preferences_.save_viewer_displays(blank, 1).has_value()) << blank;
    EXPECT_EQ(preferences_.lookup_viewer_display(blank), std::nullopt);
  }
  EXPECT_FALSE(fs::exists(store_path()));
  EXPECT_FALSE(fs::exists(store_path().parent_path())) << "not even the folder is made";
}

TEST_F(ViewerDisplaysTest, SavingForASecondDeviceKeepsTheFirst) {
  ASSERT_TRUE(preferences_.save_viewer_displays("111111111", 1).has_value());
  ASSERT_TRUE(preferences_.save_viewer_displays("222222222", 0).has_value());
  ASSERT_TRUE(preferences_.save_viewer_displays("111111111", 3).has_value());
  EXPECT_EQ(preferences_.load_viewer_displays(), (ViewerDisplayMap{{"111111111", 3}, {"222222222", 0}}));
}

TEST_F(ViewerDisplaysTest, ReadsTheStoreAndTreatsEveryBadFileAsEmpty) {
  struct Case {
    const char* name;
    std::string file;
    ViewerDisplayMap expected;
  };
  const std::vector<Case> cases = {
      {"one entry beside an unknown key", R"({"by_target": {"42": 1}, "theme": "dark"})", {{"42", 1}}},
      {"array form", R"([{"42": 1}])", {{"42", 1}}},
      {"no by_target", R"({"other": {}})", {}},
      {"by_target twice", R"({"by_target": {"42": 1}, "by_target": {}})", {}},
      {"index out of range", R"({"by_target": {"42": 4294967296}})", {}},
      {"index negative", R"({"by_target": {"42": -1}})", {}},
      {"by_target a list", R"({"by_target": [1]})", {}},
      {"truncated", R"({"by_target": {"42": )", {}},
      {"not UTF-8", "{\"by_target\": {\"\xff\": 1}}", {}},
      {"empty file", "", {}},
  };
  for (const Case& c : cases) {
    write_file(store_path(), c.file);
    EXPECT_EQ(preferences_.load_viewer_displays(), c.expected) << c.name;
  }
  EXPECT_EQ(preferences_.load_viewer_displays(), ViewerDisplayMap{}) << "missing file";
}

TEST_F(ViewerDisplaysTest, TheNextSaveReplacesABadOrForeignFileWithAValidStore) {
  for (const char* file : {"{not json", R"({"by_target": {"42": 1}, "theme": "dark"})"}) {
    write_file(store_path(), file);
    ASSERT_TRUE(preferences_.save_viewer_displays("7", 5).has_value());
    const std::string expected_entries =
        std::string(file).starts_with("{not") ? "    \"7\": 5\n" : "    \"42\": 1,\n    \"7\": 5\n";
    EXPECT_EQ(testing::read_file(store_path()), "{\n  \"by_target\": {\n" + expected_entries + "  }\n}") << file;
  }
}

TEST_F(ViewerDisplaysTest, WithoutADirectoryNothingIsRememberedAndAFailedWriteIsReported) {
  ViewerDisplayPreferences nowhere(std::nullopt);
  EXPECT_TRUE(nowhere.save_viewer_displays("42", 1).has_value());
  EXPECT_EQ(nowhere.lookup_viewer_display("42"), std::nullopt);
  EXPECT_EQ(nowhere.viewer_displays_path(), std::nullopt);

  write_file(temp_.path() / "blocker", "x");
  ViewerDisplayPreferences blocked(UserFiles(temp_.path() / "blocker" / "kavlud"));
  auto saved = blocked.save_viewer_displays("42", 1);
  ASSERT_FALSE(saved.has_value());
  EXPECT_THAT(saved.error(), ::testing::StartsWith("mkdir "));
}

TEST_F(ViewerDisplaysTest, SavesAtTheSameTimeNeverLoseAnEntry) {
  constexpr int threads = 4;
  constexpr int per_thread = 25;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        // Each thread uses its own store object, as separate commands would.
        ViewerDisplayPreferences own(UserFiles(temp_.path() / "kavlud"));
        EXPECT_TRUE(own.save_viewer_displays(std::to_string(t * 1000 + i), static_cast<std::uint32_t>(i)));
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  EXPECT_EQ(preferences_.load_viewer_displays().size(), static_cast<std::size_t>(threads * per_thread));
}

}  // namespace
}  // namespace kavlud::displays
