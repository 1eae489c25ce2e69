#include "video/capture_start.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>

#include "capture_fakes.hpp"
#include "common/runtime.hpp"

namespace kavlud::video {
namespace {

// Runs a table of argument cases through `decode`: each case either decodes to
// its `decoded` value or fails with a text that starts with its `error`.
template <class Cases, class Decode>
void expect_decoded(const Cases& cases, Decode decode) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const auto got = decode(c.args);
    if (c.decoded) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *c.decoded);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_THAT(got.error(), ::testing::StartsWith(c.error));
    }
  }
}

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::FakeCaptureDisplays;
using testing::FakeScreen;
using testing::RecordingCapturePublisher;

class CaptureStartTest : public ::testing::Test {
 protected:
  CaptureServices services() {
    CaptureServices s;
    s.displays = displays;
    s.publisher = publisher;
    s.signals = signals;
    s.metrics = metrics;
    s.capture_stopped = [this](const std::string& m) { stopped_count.fetch_add(1); last_stop_has_text = !m.empty(); };
    s.mask = &mask;
    return s;
  }

  FakeScreen screen{64, 64};
  std::shared_ptr<FakeCaptureDisplays> displays = std::make_shared<FakeCaptureDisplays>(screen);
  std::shared_ptr<RecordingCapturePublisher> publisher = std::make_shared<RecordingCapturePublisher>();
  std::shared_ptr<CaptureSignals> signals = std::make_shared<CaptureSignals>();
  std::shared_ptr<CaptureMetrics> metrics = std::make_shared<CaptureMetrics>();
  SasMask mask;
  std::atomic<int> stopped_count{0};
  std::atomic<bool> last_stop_has_text{false};
};

TEST_F(CaptureStartTest, ReportsTheFirstBatchAndStopsOnRequest) {
  auto started = start_native_capture(services(), "123");
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(started->handle.session_id, "123");
  auto first = started->startup.receive_blocking_for(10s);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->has_value());
  stop_capture_handle(std::move(started->handle));
  EXPECT_FALSE(publisher->batches.empty());
  EXPECT_TRUE(publisher->batches[0].full_refresh);
  EXPECT_EQ(stopped_count.load(), 0);
}

TEST_F(CaptureStartTest, AThreadThatEndedByItselfIsJoinedAtOnce) {
  displays->open_error = "Display not found";
  auto started = start_native_capture(services(), std::nullopt);
  ASSERT_TRUE(started.has_value());
  auto first = started->startup.receive_blocking_for(10s);
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->has_value());
  EXPECT_EQ(first->error().message, "Display not found");
  const auto before = std::chrono::steady_clock::now();
  stop_capture_handle(std::move(started->handle));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_EQ(stopped_count.load(), 1);
}

TEST_F(CaptureStartTest, AGrabFailureClosesTheStartupChannelWithoutAValue) {
  screen.grab_error = "xcb_shm_get_image: BadMatch (error 8)";
  auto started = start_native_capture(services(), std::nullopt);
  ASSERT_TRUE(started.has_value());
  EXPECT_FALSE(started->startup.receive_blocking().has_value());
  EXPECT_EQ(stopped_count.load(), 1);
}

TEST_F(CaptureStartTest, StopNativeCaptureEmptiesTheSlotAndASecondStopFindsNothing) {
  Runtime runtime(RuntimeOptions{2, 4});
  CaptureSlot slot;
  auto started = start_native_capture(services(), "s");
  ASSERT_TRUE(started.has_value());
  ASSERT_TRUE(started->startup.receive_blocking_for(10s).has_value());
  runtime.block_on([&]() -> boost::asio::awaitable<void> {
    auto locked = co_await slot.lock();
    locked->emplace(std::move(started->handle));
  }());
  runtime.block_on(stop_native_capture(runtime, slot));
  const std::size_t batches = publisher->batches.size();
  runtime.block_on(stop_native_capture(runtime, slot));
  const bool empty = runtime.block_on([&]() -> boost::asio::awaitable<bool> {
    auto locked = co_await slot.lock();
    co_return !locked->has_value();
  }());
  EXPECT_TRUE(empty);
  EXPECT_EQ(publisher->batches.size(), batches) << "the thread was joined by the first stop";
}

TEST(CaptureCommands, DecodeStartArgumentsInOrder) {
  using nlohmann::json;
  struct Case {
    json args;
    std::optional<StartNativeRelayCaptureArgs> decoded;
    const char* error;
  };
  const std::vector<Case> cases = {
      {{{"preserveDisplay", true}, {"verifyProgress", false}}, StartNativeRelayCaptureArgs{true, std::nullopt, false},
       nullptr},
      {{{"preserveDisplay", false}, {"sessionId", nullptr}, {"verifyProgress", true}},
       StartNativeRelayCaptureArgs{false, std::nullopt, true}, nullptr},
      {{{"preserveDisplay", false}, {"sessionId", "abc"}, {"verifyProgress", true}},
       StartNativeRelayCaptureArgs{false, "abc", true}, nullptr},
      {{{"sessionId", 5}, {"verifyProgress", true}}, std::nullopt,
       "invalid args `preserveDisplay` for command `start_native_relay_capture`: "},
      {{{"preserveDisplay", true}, {"sessionId", 5}}, std::nullopt,
       "invalid args `sessionId` for command `start_native_relay_capture`: "},
      {{{"preserveDisplay", true}, {"verifyProgress", "yes"}}, std::nullopt,
       "invalid args `verifyProgress` for command `start_native_relay_capture`: "},
  };
  expect_decoded(cases, decode_start_native_relay_capture_args);
}

TEST(CaptureCommands, DecodeBoundsAsUnsignedAndSignedThirtyTwoBitIntegers) {
  using nlohmann::json;
  const auto ok = decode_capture_bounds_args(json{{"width", 1920}, {"height", 1080}, {"offsetX", -1920}, {"offsetY", 0}});
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(*ok, (CaptureBoundsArgs{1920, 1080, -1920, 0}));
  const auto edges = decode_capture_bounds_args(
      json{{"width", 4294967295U}, {"height", 0}, {"offsetX", -2147483648LL}, {"offsetY", 2147483647}});
  ASSERT_TRUE(edges.has_value()) << edges.error();

  const std::vector<std::pair<json, std::string>> refused = {
      {json{{"height", 1}, {"offsetX", 0}, {"offsetY", 0}}, "width"},
      {json{{"width", -1}, {"height", 1}, {"offsetX", 0}, {"offsetY", 0}}, "width"},
      {json{{"width", 4294967296LL}, {"height", 1}, {"offsetX", 0}, {"offsetY", 0}}, "width"},
      {json{{"width", 1}, {"height", 1.5}, {"offsetX", 0}, {"offsetY", 0}}, "height"},
      {json{{"width", 1}, {"height", 1}, {"offsetX", 2147483648LL}, {"offsetY", 0}}, "offsetX"},
      {json{{"width", 1}, {"height", 1}, {"offsetX", 0}, {"offsetY", "0"}}, "offsetY"},
  };
  for (const auto& [args, key] : refused) {
    SCOPED_TRACE(args.dump());
    const auto got = decode_capture_bounds_args(args);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error(), ::testing::StartsWith("invalid args `" + key + "` for command `set_capture_bounds`: "));
  }
}

TEST(CaptureCommands, DecodeSasMaskArgumentsInOrder) {
  using nlohmann::json;
  struct Case {
    json args;
    std::optional<SasOverlayArgs> decoded;
    const char* error;
  };
  const std::vector<Case> cases = {
      {{{"visible", false}}, SasOverlayArgs{false, {}, {}, {}, {}}, nullptr},
      {{{"visible", true}, {"x", 10.5}, {"y", -3}, {"width", 4096}, {"height", 1}},
       SasOverlayArgs{true, 10.5, -3.0, 4096.0, 1.0}, nullptr},
      {{{"visible", true}, {"x", nullptr}, {"y", 2}, {"width", nullptr}}, SasOverlayArgs{true, {}, 2.0, {}, {}},
       nullptr},
      // Unusable values are the command's to refuse with its own texts.
      {{{"visible", false}, {"width", -1}}, SasOverlayArgs{false, {}, {}, -1.0, {}}, nullptr},
      {{{"x", 1}}, std::nullopt, "invalid args `visible` for command `set_sas_capture_mask`: "},
      {{{"visible", 1}}, std::nullopt, "invalid args `visible` for command `set_sas_capture_mask`: "},
      {{{"visible", true}, {"x", "1"}, {"y", "bad"}}, std::nullopt,
       "invalid args `x` for command `set_sas_capture_mask`: "},
      {{{"visible", true}, {"y", true}}, std::nullopt, "invalid args `y` for command `set_sas_capture_mask`: "},
      {{{"visible", true}, {"width", json::array()}}, std::nullopt,
       "invalid args `width` for command `set_sas_capture_mask`: "},
      {{{"visible", true}, {"height", json::object()}}, std::nullopt,
       "invalid args `height` for command `set_sas_capture_mask`: "},
  };
  expect_decoded(cases, decode_sas_capture_mask_args);
}

TEST(CaptureCommands, SetCaptureBoundsStoresANegativeLeftEdgeUnchanged) {
  std::optional<std::tuple<std::uint32_t, std::uint32_t, std::int32_t, std::int32_t>> stored;
  set_capture_bounds(CaptureBoundsArgs{1920, 1080, -1920, 0},
                     [&](std::uint32_t w, std::uint32_t h, std::int32_t x, std::int32_t y) { stored.emplace(w, h, x, y); });
  EXPECT_EQ(stored, std::make_tuple(1920u, 1080u, -1920, 0));
}

TEST(CaptureCommands, StartWithoutASessionPassesNoneAndReturnsTheInnerError) {
  Runtime runtime(RuntimeOptions{2, 2});
  std::optional<std::optional<std::string>> seen;
  StartRelayCaptureInner inner = [&](std::optional<std::string> id, bool preserve,
                                     bool verify) -> boost::asio::awaitable<std::expected<void, std::string>> {
    seen = id;
    EXPECT_TRUE(preserve);
    EXPECT_FALSE(verify);
    co_return std::unexpected(std::string("Capture ended before the first frame"));
  };
  auto args = decode_start_native_relay_capture_args(nlohmann::json{{"preserveDisplay", true}, {"verifyProgress", false}});
  ASSERT_TRUE(args.has_value());
  const auto result = runtime.block_on(start_native_relay_capture(*args, inner));
  ASSERT_TRUE(seen.has_value());
  EXPECT_FALSE(seen->has_value());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Capture ended before the first frame");
}

}  // namespace
}  // namespace kavlud::video
