#include "recents/recents.hpp"

#include "common/tests/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kavlud::recents {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::write_file;

const std::vector<std::uint8_t> kJpeg{0xFF, 0xD8, 0xFF, 0xE0};

class RecentsTest : public ::testing::Test {
 protected:
  RecentsTest() : store(UserFiles(dir.path() / "kavlud"), [this] { return now; }) {
    std::filesystem::create_directories(dir.path() / "kavlud");
  }
  std::filesystem::path thumbs() const { return dir.path() / "kavlud" / "recent-thumbnails"; }
  testing::TempDir dir;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point{} + 1'765'800'000s;
  RecentStore store;
};

TEST(RecentsFormat, TimeStampsAndStoredLayout) {
  const auto t = std::chrono::system_clock::time_point{} + 1'765'800'000s;
  EXPECT_EQ(format_connected_at(t), "2025-12-15T12:00:00+00:00");
  EXPECT_EQ(format_connected_at(t + 120ms), "2025-12-15T12:00:00.120+00:00");
  EXPECT_EQ(format_connected_at(t + 5us), "2025-12-15T12:00:00.000005+00:00");
  EXPECT_EQ(format_connected_at(t + 7ns), "2025-12-15T12:00:00.000000007+00:00");
  EXPECT_EQ(list_to_json({}), "{\n  \"items\": []\n}");
  RecentConnection e{"123456789", "2025-12-15T12:00:00+00:00", "d", std::nullopt, "Office", "123456789.jpg"};
  EXPECT_EQ(list_to_json({e}),
            "{\n  \"items\": [\n    {\n      \"kavlud_id\": \"123456789\",\n      \"device_id\": \"d\",\n"
            "      \"custom_name\": \"Office\",\n      \"last_connected_at\": \"2025-12-15T12:00:00+00:00\",\n"
            "      \"thumbnail_file\": \"123456789.jpg\"\n    }\n  ]\n}");
  EXPECT_EQ(list_from_json(list_to_json({e})).value(), std::vector<RecentConnection>{e});
  EXPECT_FALSE(list_from_json(R"({"items":[{"kavlud_id":"123456789"}]})"));
  EXPECT_TRUE(list_from_json(R"({"items":[{"kavlud_id":"123456789","last_connected_at":"x","hostname":null}]})"));
}

// The stored list's reading rules: what is skipped, what names itself.
TEST(RecentsFormat, ReadingRulesOfTheStoredList) {
  struct Case {
    const char* text;
    std::size_t entries;  // when read
    const char* error;    // a part of the error text, when refused
  };
  const Case cases[] = {
      {R"({})", 0, nullptr},
      {R"({"items":[{"kavlud_id":"123456789","last_connected_at":"t","colour":[1,{}]}],"other":1})", 1, nullptr},
      {R"({"items":[{"kavlud_id":"123456789","last_connected_at":"t","hostname":null}]})", 1, nullptr},
      {R"({"items":[{"kavlud_id":"123456789"}]})", 0, "last_connected_at"},
      {R"({"items":[{"hostname":"h"}]})", 0, "kavlud_id"},
      {R"({"items":[{"kavlud_id":"123456789","kavlud_id":"987654321","last_connected_at":"t"}]})", 0, "kavlud_id"},
      {R"({"items":[],"items":[]})", 0, "items"},
      {R"({"items":[{"kavlud_id":123456789,"last_connected_at":"t"}]})", 0, "invalid type"},
  };
  for (const Case& c : cases) {
    const auto list = list_from_json(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(list) << c.text << ": " << list.error();
      EXPECT_EQ(list->size(), c.entries) << c.text;
      for (const auto& e : *list) {
        EXPECT_FALSE(e.hostname || e.device_id || e.custom_name || e.thumbnail_file) << c.text;
      }
    } else {
      ASSERT_FALSE(list) << c.text;
      EXPECT_NE(list.error().find(c.error), std::string::npos) << c.text << ": " << list.error();
    }
  }
}

TEST_F(RecentsTest, RecordMovesToTheFrontKeepingNameAndThumbnail) {
  auto first = store.record("123 456 789", std::string(" pc-1 "), std::string("host"), kJpeg);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)[0]["kavludId"], "123456789");
  EXPECT_EQ((*first)[0]["deviceId"], "pc-1");
  EXPECT_EQ((*first)[0]["thumbnailDataUrl"], "data:image/jpeg;base64,/9j/4A==");
  EXPECT_EQ(read_file(thumbs() / "123456789.jpg").size(), 4u);
  ASSERT_TRUE(store.rename("123456789", " Office "));
  ASSERT_TRUE(store.record("987654321", std::nullopt, std::nullopt, std::nullopt));
  now += 1s;
  // Again, without a thumbnail and with a PNG: both keep the old one.
  const std::vector<std::uint8_t> png{0x89, 0x50, 0x4E, 0x47};
  auto again = store.record("123456789", std::nullopt, std::string("  "), png);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 2u);
  EXPECT_EQ((*again)[0]["kavludId"], "123456789");
  EXPECT_EQ((*again)[0]["customName"], "Office");
  EXPECT_TRUE((*again)[0]["deviceId"].is_null());
  EXPECT_TRUE((*again)[0]["hostname"].is_null());
  EXPECT_EQ((*again)[0]["lastConnectedAt"], "2025-12-15T12:00:01+00:00");
  EXPECT_TRUE((*again)[0]["thumbnailDataUrl"].is_string());
  EXPECT_TRUE((*again)[1]["thumbnailDataUrl"].is_null());
  ASSERT_TRUE(store.rename("123456789", "  "));
  EXPECT_TRUE(store.views()[0]["customName"].is_null());
}

TEST_F(RecentsTest, SixteenAtMostAndTheDroppedThumbnailGoes) {
  for (int i = 0; i < 17; ++i) {
    now += 1s;
    ASSERT_TRUE(store.record(fmt::format("{:09}", 100000000 + i), std::nullopt, std::nullopt, kJpeg));
  }
  const auto views = store.views();
  ASSERT_EQ(views.size(), 16u);
  EXPECT_EQ(views[0]["kavludId"], "100000016");
  EXPECT_EQ(views[15]["kavludId"], "100000001");
  EXPECT_FALSE(std::filesystem::exists(thumbs() / "100000000.jpg"));
  EXPECT_TRUE(std::filesystem::exists(thumbs() / "100000001.jpg"));
}

TEST_F(RecentsTest, IdRulesAndErrors) {
  for (const char* bad : {"12345678", "1234567890", "", "١٢٣٤٥٦٧٨٩"}) {
    EXPECT_EQ(store.record(bad, std::nullopt, std::nullopt, std::nullopt).error(),
              "The Kavlud ID must contain 9 digits.");
    EXPECT_EQ(store.remove(bad).error(), "The Kavlud ID must contain 9 digits.");
  }
  EXPECT_EQ(store.rename("123456789", "x").error(), "Connection not found");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "kavlud" / "recent-connections.json"));
  auto removed = store.remove("123-456-789");
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, nlohmann::ordered_json::array());
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "kavlud" / "recent-connections.json")) << "rewritten";
  // Without a folder nothing is kept.
  RecentStore none(std::nullopt);
  EXPECT_EQ(none.record("123456789", std::nullopt, std::nullopt, kJpeg).value(), nlohmann::ordered_json::array());
  EXPECT_EQ(none.rename("123456789", "x").error(), "Connection not found");
}

// A hand-edited thumbnail name never reaches outside the thumbnail folder:
// only the entry's own "<id>.jpg" is read, and deleted.
TEST_F(RecentsTest, AStoredThumbnailNameCannotPointElsewhere) {
  write_file(dir.path() / "secret.jpg", std::string("\xFF\xD8secret", 8));
  write_file(dir.path() / "kavlud" / "recent-connections.json",
             R"({"items":[{"kavlud_id":"123456789","last_connected_at":"t","thumbnail_file":"../../secret.jpg"}]})");
  EXPECT_TRUE(store.views()[0]["thumbnailDataUrl"].is_null());
  ASSERT_TRUE(store.remove("123456789"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "secret.jpg"));
  // A damaged list reads as empty and the next write replaces it.
  write_file(dir.path() / "kavlud" / "recent-connections.json", R"({"items":[{"kavlud_id":"123456789"}]})");
  EXPECT_EQ(store.views(), nlohmann::ordered_json::array());
}

TEST_F(RecentsTest, ThumbnailOfFourBytesShowsAndOfThreeDoesNot) {
  ASSERT_TRUE(store.record("123456789", std::nullopt, std::nullopt, kJpeg));
  write_file(thumbs() / "123456789.jpg", std::string("\xFF\xD8\xFF", 3));
  EXPECT_TRUE(store.views()[0]["thumbnailDataUrl"].is_null());
}

}  // namespace
}  // namespace kavlud::recents
