#include "displays/host_display.hpp"

#include "common/tests/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kavlud::displays {
namespace {

namespace fs = std::filesystem;
using kavlud::testing::read_file;
using kavlud::testing::TempDir;
using kavlud::testing::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A monitor source with whatever monitors a test needs.
class FakeSource final : public DisplaySource {
 public:
  std::expected<std::vector<x11_capture::X11Display>, std::string> displays = std::vector<x11_capture::X11Display>{};
  std::expected<std::vector<x11_capture::MonitorGeometry>, std::string> monitors =
      std::vector<x11_capture::MonitorGeometry>{};
  std::string capturer_error;  // non-empty: open_capturer fails with it
  std::vector<x11_capture::X11Display> opened;

  std::expected<std::vector<x11_capture::X11Display>, std::string> list_displays() override { return displays; }
  std::expected<std::vector<x11_capture::MonitorGeometry>, std::string> active_monitors() override { return monitors; }
  std::expected<std::unique_ptr<video::ScreenCapturer>, std::string> open_capturer(
      const x11_capture::X11Display& display) override {
    if (!capturer_error.empty()) return std::unexpected(capturer_error);
    opened.push_back(display);
    return std::unique_ptr<video::ScreenCapturer>(std::make_unique<NullCapturer>());
  }

 private:
  struct NullCapturer final : video::ScreenCapturer {
    std::expected<video::BgraFrame, std::string> grab() override { return video::BgraFrame{}; }
  };
};

const x11_capture::X11Display left{0, 0, 0, 1920, 1080};
const x11_capture::X11Display right{0, 1920, 0, 1280, 1024};

video::DisplayInfo info(std::uint32_t index, std::uint32_t width, std::uint32_t height, std::int32_t x, std::int32_t y,
                        bool primary) {
  return video::DisplayInfo{index, width, height, x, y, video::display_label(index), primary};
}

class HostDisplaysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    selection_.set(0);
    source_.displays = std::vector<x11_capture::X11Display>{left, right};
    source_.monitors =
        std::vector<x11_capture::MonitorGeometry>{{0, 0, 1920, 1080, true}, {1920, 0, 1280, 1024, false}};
  }

  [[nodiscard]] fs::path store_path() const { return temp_.path() / "kavlud" / "host-display.json"; }

  testing::TempDir temp_;
  FakeSource source_;
  DisplaySelection selection_;
  HostDisplays displays_{source_, UserFiles(temp_.path() / "kavlud"), selection_};
};

TEST_F(HostDisplaysTest, ListsDisplaysWithOriginsAndPrimaryFlagsByPosition) {
  using Monitors = std::expected<std::vector<x11_capture::MonitorGeometry>, std::string>;
  struct Case {
    const char* name;
    std::vector<x11_capture::X11Display> displays;
    Monitors monitors;
    std::vector<video::DisplayInfo> expected;
  };
  const std::vector<Case> cases = {
      {"one monitor not flagged",
       {left},
       std::vector<x11_capture::MonitorGeometry>{{0, 0, 1920, 1080, false}},
       {info(0, 1920, 1080, 0, 0, true)}},
      {"second flagged primary: the first still counts",
       {left, right},
       std::vector<x11_capture::MonitorGeometry>{{0, 0, 1920, 1080, false}, {1920, 0, 1280, 1024, true}},
       {info(0, 1920, 1080, 0, 0, true), info(1, 1280, 1024, 1920, 0, true)}},
      {"negative origin",
       {left, right},
       std::vector<x11_capture::MonitorGeometry>{{0, 0, 1920, 1080, true}, {-1280, -200, 1280, 1024, false}},
       {info(0, 1920, 1080, 0, 0, true), info(1, 1280, 1024, -1280, -200, false)}},
      {"RandR unavailable",
       {left, right},
       std::unexpected(std::string("xcb_connect: no such screen")),
       {info(0, 1920, 1080, 0, 0, true), info(1, 1280, 1024, 0, 0, false)}},
      {"fewer monitors than displays",
       {left, right},
       std::vector<x11_capture::MonitorGeometry>{{10, 20, 1920, 1080, false}},
       {info(0, 1920, 1080, 10, 20, true), info(1, 1280, 1024, 0, 0, false)}},
      {"no displays", {}, std::vector<x11_capture::MonitorGeometry>{}, {}},
  };
  for (const Case& c : cases) {
    source_.displays = c.displays;
    source_.monitors = c.monitors;
    EXPECT_EQ(displays_.list_capture_displays(), c.expected) << c.name;
  }

  source_.displays = std::unexpected(std::string("xcb_connect: invalid display name"));
  EXPECT_THAT(displays_.list_capture_displays(), ::testing::IsEmpty()) << "a failed listing is an empty list";
}

TEST_F(HostDisplaysTest, DescribesOneDisplayWithTheSameRules) {
  EXPECT_EQ(displays_.describe_x11_display(1, right), info(1, 1280, 1024, 1920, 0, false));
  EXPECT_EQ(displays_.describe_x11_display(4, right), info(4, 1280, 1024, 0, 0, false));
}

TEST_F(HostDisplaysTest, AWaylandListReplacesTheX11One) {
  displays_.set_wayland_display_list([] { return std::vector<video::DisplayInfo>{info(0, 800, 600, 0, 0, true)}; });
  EXPECT_THAT(displays_.list_capture_displays(), ElementsAre(info(0, 800, 600, 0, 0, true)));
}

TEST_F(HostDisplaysTest, SelectionRefusesUnlistedDisplaysAndChangesNothing) {
  selection_.set(1);
  auto invalid = displays_.select_capture_display(5);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error(), "Invalid display index");
  EXPECT_EQ(selection_.get(), 1u);
  EXPECT_FALSE(fs::exists(store_path()));

  source_.displays = std::vector<x11_capture::X11Display>{};
  auto none = displays_.select_capture_display(0);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "No displays available");
  EXPECT_EQ(selection_.get(), 1u);
}

TEST_F(HostDisplaysTest, SelectionTakesEffectAndIsStoredPrivately) {
  ASSERT_TRUE(displays_.select_capture_display(1).has_value());
  EXPECT_EQ(selection_.get(), 1u);
  EXPECT_EQ(testing::read_file(store_path()), "{\n  \"active\": 1,\n  \"macos_order\": []\n}");
  struct stat file {};
  ASSERT_EQ(::stat(store_path().c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(store_path().parent_path().c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 0777, 0700u);
  ASSERT_TRUE(displays_.host_display_store_path().has_value());
  EXPECT_EQ(*displays_.host_display_store_path(), store_path());
}

TEST_F(HostDisplaysTest, SelectionKeepsTheStoredOrderAndDropsUnknownKeys) {
  write_file(store_path(), R"({"macos_order": ["b", "a"], "active": 0, "note": true})");
  ASSERT_TRUE(displays_.select_capture_display(1).has_value());
  EXPECT_EQ(testing::read_file(store_path()),
            "{\n  \"active\": 1,\n  \"macos_order\": [\n    \"b\",\n    \"a\"\n  ]\n}");
}

TEST_F(HostDisplaysTest, AnInvalidStoreIsReplacedOnSelection) {
  write_file(store_path(), "{\"active\": ");
  ASSERT_TRUE(displays_.select_capture_display(0).has_value());
  EXPECT_EQ(testing::read_file(store_path()), "{\n  \"active\": 0,\n  \"macos_order\": []\n}");
}

TEST_F(HostDisplaysTest, SelectionTakesEffectWhenTheStoreCannotBeWritten) {
  write_file(temp_.path() / "blocker", "a file where the folder would be");
  HostDisplays blocked(source_, UserFiles(temp_.path() / "blocker" / "kavlud"), selection_);
  ASSERT_TRUE(blocked.select_capture_display(1).has_value());
  EXPECT_EQ(selection_.get(), 1u);

  HostDisplays unknown_dir(source_, std::nullopt, selection_);
  ASSERT_TRUE(unknown_dir.select_capture_display(0).has_value());
  EXPECT_EQ(selection_.get(), 0u);
  EXPECT_EQ(unknown_dir.host_display_store_path(), std::nullopt);
}

TEST_F(HostDisplaysTest, RestoreUsesTheStoredDisplayOnlyWhileItIsListed) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file
    std::size_t listed;
    std::uint32_t expected;
  };
  const std::vector<Case> cases = {
      {"stored and listed", R"({"active": 1})", 2, 1},
      {"array form", R"([1, ["x"]])", 2, 1},
      {"array form without order", "[1]", 2, 1},
      {"stored display gone", R"({"active": 3})", 2, 0},
      {"no file", std::nullopt, 2, 0},
      {"malformed", R"({"active": "1"})", 2, 0},
      {"repeated key", R"({"active": 1, "active": 1})", 2, 0},
      {"out of range", R"({"active": 4294967296})", 2, 0},
      {"empty list", R"({"active": 1})", 0, 0},
  };
  for (const Case& c : cases) {
    std::error_code ignored;
    fs::remove(store_path(), ignored);
    if (c.file) write_file(store_path(), *c.file);
    std::vector<x11_capture::X11Display> listed = {left, right};
    listed.resize(c.listed);
    source_.displays = listed;
    selection_.set(7);
    displays_.restore_selected_display();
    EXPECT_EQ(selection_.get(), c.expected) << c.name;
    if (c.file) {
      EXPECT_EQ(testing::read_file(store_path()), *c.file) << c.name << ": restoring never rewrites the store";
    }
  }
}

TEST_F(HostDisplaysTest, OpensTheCapturerOfTheListedDisplay) {
  auto opened = displays_.open_display_capturer(1);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_THAT(source_.opened, ElementsAre(right));

  auto missing = displays_.open_display_capturer(2);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Display not found");

  source_.capturer_error = "shmget: No space left on device";
  auto failed = displays_.open_display_capturer(0);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Could not open screen capture: shmget: No space left on device");

  source_.displays = std::unexpected(std::string("xcb_connect: invalid display name"));
  auto unlisted = displays_.open_display_capturer(0);
  ASSERT_FALSE(unlisted.has_value());
  EXPECT_EQ(unlisted.error(), "Could not list displays: xcb_connect: invalid display name");
}

TEST_F(HostDisplaysTest, TheCaptureAreaStartsAtTheSelectedDisplaysOrigin) {
  std::vector<CaptureArea> areas;
  const auto record = [&](const CaptureArea& area) { areas.push_back(area); };
  selection_.set(1);
  displays_.update_capture_area_for_display(1280, 1024, record);
  selection_.set(9);
  displays_.update_capture_area_for_display(640, 480, record);
  EXPECT_THAT(areas, ElementsAre(CaptureArea{1280, 1024, 1920, 0}, CaptureArea{640, 480, 0, 0}));
}

TEST(HostDisplayStoreFormat, ReadsAndWritesTheStoredLayout) {
  struct Case {
    HostDisplayStore store;
    const char* text;
  };
  const std::vector<Case> cases = {
      {{0, {}}, "{\n  \"active\": 0,\n  \"macos_order\": []\n}"},
      {{4294967295u, {"x"}}, "{\n  \"active\": 4294967295,\n  \"macos_order\": [\n    \"x\"\n  ]\n}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(serialize_host_display_store(c.store), c.text);
    auto parsed = parse_host_display_store(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(*parsed, c.store);
  }
  for (const char* refused : {"{}", R"({"active": -1})", R"({"active": 1, "macos_order": null})",
                              R"({"active": 1, "macos_order": [1]})", R"({"active": 1} x)", "[]", "null"}) {
    EXPECT_FALSE(parse_host_display_store(refused).has_value()) << refused;
  }
}

}  // namespace
}  // namespace kavlud::displays
