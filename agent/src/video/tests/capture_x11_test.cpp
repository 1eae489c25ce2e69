// The capture loop end to end on a private Xvfb: the real shared-memory
// grabber, change detection, the tile encoders and the batch format, checked
// by decoding every tile with libvpx and comparing it with what was drawn.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <kavlud/core/video/packets.hpp>

#include <array>
#include <chrono>
#include <mutex>
#include <thread>

#include "capture_fakes.hpp"
#include "video/capture.hpp"
#include "video/tile_pool.hpp"
#include "vp9_test_decoder.hpp"
#include "displays/capture_displays.hpp"
#include "x11_capture/xcb_connection.hpp"
#include "xvfb_painter.hpp"

namespace kavlud::video {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kWidth = 640;
constexpr std::uint16_t kHeight = 480;

struct Box {
  std::int16_t x, y;
  std::uint16_t w, h;
  std::uint32_t rgb;
};

// What the root window should show: later boxes over earlier ones.
std::array<int, 3> expected_at(const std::vector<Box>& boxes, std::uint32_t x, std::uint32_t y) {
  std::uint32_t rgb = 0;
  for (const Box& b : boxes) {
    if (x >= static_cast<std::uint32_t>(b.x) && x < static_cast<std::uint32_t>(b.x) + b.w &&
        y >= static_cast<std::uint32_t>(b.y) && y < static_cast<std::uint32_t>(b.y) + b.h) {
      rgb = b.rgb;
    }
  }
  return {static_cast<int>((rgb >> 16) & 0xFF), static_cast<int>((rgb >> 8) & 0xFF), static_cast<int>(rgb & 0xFF)};
}

// The capture loop on the real X11 display list of the Xvfb, recording what
// it publishes; a watchdog ends a run that hangs.
struct LoopRig : testing::CaptureLoopRecorder {
  explicit LoopRig(const std::string& display_name)
      : source(display_name), host(source, std::nullopt, selection), displays(host, [this](const displays::CaptureArea& a) {
          std::lock_guard lock(area_mutex);
          area = a;
        }) {}

  void run() {
    CaptureLoopContext context = this->context(displays, mask, clock, &pool);
    std::thread watchdog([stop = stop_tx.subscribe(), tx = stop_tx]() mutable {
      if (!wait_for_stop_blocking(stop, 30s)) tx.set(true);
    });
    capture_loop(context);
    stop_tx.set(true);
    watchdog.join();
  }

  displays::X11DisplaySource source;
  displays::DisplaySelection selection;
  displays::HostDisplays host;
  std::mutex area_mutex;
  std::optional<displays::CaptureArea> area;
  displays::HostCaptureDisplays displays;
  SasMask mask;
  SystemCaptureClock clock;
  TileEncodePool pool;
};

class CaptureX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = x11_capture::testing::start_painted_xvfb(kWidth, kHeight);
    ASSERT_TRUE(started.has_value()) << started.error();
    server_ = std::move(started->server);
    painter_ = std::move(started->painter);
  }

  void draw(const Box& box) {
    ASSERT_TRUE(x11_capture::testing::fill_root(*painter_, box.x, box.y, box.w, box.h, box.rgb))
        << "the painter's connection broke";
    boxes_.push_back(box);
  }

  // Decodes every tile of `packet` and compares a grid of its pixels with
  // the drawn boxes; returns how many pixels were compared.
  int check_batch(const std::vector<std::uint8_t>& packet, const std::vector<Box>& boxes,
                  std::uint16_t width = kWidth, std::uint16_t height = kHeight) {
    const auto batch = core::parse_tile_batch(packet);
    EXPECT_TRUE(batch.has_value());
    if (!batch) return 0;
    EXPECT_EQ(batch->frame_width, width);
    EXPECT_EQ(batch->frame_height, height);
    int compared = 0;
    for (const core::TileRect& tile : batch->tiles) {
      testing::Vp9Decoder decoder;
      const auto picture = decoder.decode(tile.data);
      EXPECT_EQ(picture.width, tile.w);
      EXPECT_EQ(picture.height, tile.h);
      if (picture.width != tile.w || picture.height != tile.h) continue;
      for (std::uint32_t y = 3; y + 3 < tile.h; y += 7) {
        for (std::uint32_t x = 3; x + 3 < tile.w; x += 7) {
          const std::uint32_t fx = tile.x + x;
          const std::uint32_t fy = tile.y + y;
          // Colour edges blur in a lossy codec; compare away from them.
          bool near_edge = false;
          for (const Box& b : boxes) {
            for (int d : {-3, 3}) {
              const auto inside = [&](std::uint32_t px, std::uint32_t py) {
                return px >= static_cast<std::uint32_t>(b.x) && px < static_cast<std::uint32_t>(b.x) + b.w &&
                       py >= static_cast<std::uint32_t>(b.y) && py < static_cast<std::uint32_t>(b.y) + b.h;
              };
              if (inside(fx, fy) != inside(fx + static_cast<std::uint32_t>(d), fy) ||
                  inside(fx, fy) != inside(fx, fy + static_cast<std::uint32_t>(d))) {
                near_edge = true;
              }
            }
          }
          if (near_edge) continue;
          const auto want = expected_at(boxes, fx, fy);
          const auto got = picture.rgb_at(x, y);
          for (std::size_t c = 0; c < 3; ++c) {
            EXPECT_NEAR(got[c], want[c], 20) << "pixel " << fx << "," << fy << " channel " << c;
          }
          ++compared;
        }
      }
    }
    return compared;
  }

  std::unique_ptr<x11_capture::testing::XvfbServer> server_;
  std::unique_ptr<x11_capture::XcbConnection> painter_;
  std::vector<Box> boxes_;
};

TEST_F(CaptureX11Test, EveryTileDecodesToWhatWasDrawn) {
  draw(Box{0, 0, kWidth, kHeight, 0x204060});
  draw(Box{50, 40, 200, 120, 0xf0d020});
  draw(Box{400, 300, 100, 100, 0x30c0a0});

  LoopRig rig(server_->display_name());
  auto& publisher = rig.publisher;
  auto& stop_tx = rig.stop_tx;

  // The box of the changed batch is drawn from the capture thread while the
  // first batch is handed over, so the next frame is the first to show it.
  const Box changed{300, 100, 90, 70, 0xe03070};
  std::vector<Box> after = boxes_;
  after.push_back(changed);
  publisher.on_push = [&] {
    if (publisher.batches.empty() && boxes_.size() == 3) draw(changed);
    if (publisher.batches.size() >= 2) {
      for (std::size_t i = 1; i < publisher.batches.size(); ++i) {
        if (!publisher.batches[i].full_refresh) stop_tx.set(true);
      }
    }
  };
  rig.run();
  const auto& stopped = rig.stopped;
  auto& startup_rx = rig.startup;
  auto& area_mutex = rig.area_mutex;
  auto& area = rig.area;

  EXPECT_TRUE(stopped.empty()) << stopped.front();
  ASSERT_GE(publisher.batches.size(), 2u);
  auto report = startup_rx.try_receive();
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->has_value());
  {
    std::lock_guard lock(area_mutex);
    EXPECT_EQ(area, (displays::CaptureArea{kWidth, kHeight, 0, 0}));
  }

  ASSERT_TRUE(publisher.batches[0].full_refresh);
  EXPECT_TRUE(core::is_full_frame_tile_batch(publisher.batches[0].packet));
  EXPECT_GT(check_batch(publisher.batches[0].packet, {boxes_.begin(), boxes_.begin() + 3}), 2000);

  // The first changed batch after the box appeared carries exactly its blocks.
  const CapturedBatch* update = nullptr;
  for (std::size_t i = 1; i < publisher.batches.size() && update == nullptr; ++i) {
    if (!publisher.batches[i].full_refresh) update = &publisher.batches[i];
  }
  ASSERT_NE(update, nullptr);
  const auto batch = core::parse_tile_batch(update->packet);
  ASSERT_TRUE(batch.has_value());
  ASSERT_EQ(batch->tiles.size(), 1u);
  EXPECT_EQ((std::array<int, 4>{batch->tiles[0].x, batch->tiles[0].y, batch->tiles[0].w, batch->tiles[0].h}),
            (std::array<int, 4>{256, 64, 192, 128}));
  EXPECT_GT(check_batch(update->packet, after), 200);
}

TEST_F(CaptureX11Test, AResolutionChangeGoesOnAtTheNewSizeWithAFullRefresh) {
  constexpr std::uint16_t kSmallWidth = 320;
  constexpr std::uint16_t kSmallHeight = 240;
  draw(Box{0, 0, kWidth, kHeight, 0x204060});
  draw(Box{50, 40, 200, 120, 0xf0d020});

  LoopRig rig(server_->display_name());
  const std::vector<Box> small = {Box{0, 0, kSmallWidth, kSmallHeight, 0x30c0a0}, Box{40, 60, 120, 90, 0xe03070}};
  bool resized = false;
  // While the first batch is handed over the screen shrinks and is
  // repainted; the loop must go on and send the new picture whole at the new
  // size. The run ends with the batch after the change.
  rig.publisher.on_push = [&] {
    if (resized) {
      rig.stop_tx.set(true);
      return;
    }
    resized = true;
    ASSERT_TRUE(x11_capture::testing::resize_screen(*painter_, kSmallWidth, kSmallHeight));
    for (const Box& box : small) draw(box);
  };
  rig.run();

  EXPECT_TRUE(rig.stopped.empty()) << rig.stopped.front();
  ASSERT_EQ(rig.publisher.batches.size(), 2u);
  EXPECT_EQ(rig.publisher.batches[0].frame_width, kWidth);
  const CapturedBatch* first_small = &rig.publisher.batches[1];
  EXPECT_EQ(first_small->frame_width, kSmallWidth) << "the frame after the change has the new size";
  EXPECT_EQ(first_small->frame_height, kSmallHeight);
  EXPECT_TRUE(first_small->full_refresh);
  EXPECT_TRUE(core::is_full_frame_tile_batch(first_small->packet));
  EXPECT_GT(check_batch(first_small->packet, small, kSmallWidth, kSmallHeight), 500);
  std::lock_guard lock(rig.area_mutex);
  EXPECT_EQ(rig.area, (displays::CaptureArea{kSmallWidth, kSmallHeight, 0, 0}));
}

}  // namespace
}  // namespace kavlud::video
