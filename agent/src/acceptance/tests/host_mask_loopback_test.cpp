// The security code the host's window shows while a session is set up must
// not reach the viewer: two agents run a relay session over a host screen
// that carries a plate of its own colour, the host's window reports where
// its overlay is, and the viewer decodes the real video stream. The masked
// area the viewer gets is the grey noise, never the plate; once the window
// hides the overlay the plate shows (the test would see an unmasked stream).

#include "host_capture/host_capture.hpp"
#include "remote_view/video_decoder.hpp"
#include "video/privacy_mask.hpp"

#include "acceptance/tests/host_agent_fixture.hpp"

namespace kavlud::acceptance {
namespace {

using namespace std::chrono_literals;
using sessions::eventually;
using testing::kScreenHeight;
using testing::kScreenWidth;

// The plate on the host screen and the overlay the window reports over it.
constexpr std::uint32_t kPlateX = 16, kPlateY = 12, kPlateW = 32, kPlateH = 24;
constexpr std::array<std::uint8_t, 3> kPlate{220, 20, 20};

// Decodes the real stream and keeps the last composed picture (RGBA).
struct PictureDecoder final : viewer_session::ViewerDecoderSink {
  std::optional<viewer_session::DecodedVideoFrame> decode_video_packet(std::span<const std::uint8_t> packet) override {
    auto frame = remote_view::decode_video_packet(state, packet);
    if (!frame) return std::nullopt;
    viewer_session::DecodedVideoFrame out{state.last_frame_id(), static_cast<std::uint16_t>(frame->width),
                                          static_cast<std::uint16_t>(frame->height), std::move(frame->rgba)};
    return out;
  }
  void present(viewer_session::DecodedVideoFrame frame) override {
    std::lock_guard lock(mutex);
    last = std::move(frame);
    ++pictures;
  }
  void reset_decoder() override {}

  // R, G, B of (x, y) in the last picture; none before the first one.
  std::optional<std::array<int, 3>> rgb_at(std::uint32_t x, std::uint32_t y) {
    std::lock_guard lock(mutex);
    if (!last || x >= last->width || y >= last->height) return std::nullopt;
    const std::uint8_t* p = last->pixels.data() + (std::size_t{y} * last->width + x) * 4;
    return std::array<int, 3>{p[0], p[1], p[2]};
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return pictures;
  }

  remote_view::VideoDecoderState state;  // the viewer's thread only
  std::mutex mutex;
  std::optional<viewer_session::DecodedVideoFrame> last;
  std::size_t pictures = 0;
};

struct PlainWindow final : video::SasMaskWindow {
  std::expected<double, std::string> scale_factor() const override { return 1.0; }
  std::expected<std::pair<std::int32_t, std::int32_t>, std::string> inner_position() const override {
    return std::pair<std::int32_t, std::int32_t>{0, 0};
  }
};

bool looks_like_plate(const std::array<int, 3>& c) { return c[0] > 150 && c[1] < 100 && c[2] < 100; }
bool looks_like_mask(const std::array<int, 3>& c) { return c[0] > 200 && c[1] > 200 && c[2] > 200; }

class HostMask : public testing::HostAgent {
 protected:
  void SetUp() override {
    HostAgent::SetUp();
    if (HasFatalFailure()) return;
    env->viewer_transport.relay_viewer_hooks = [this](const std::string&) {
      viewer_session::RelayViewerHooks h;
      h.decoder = pictures;
      h.sinks = std::make_shared<test::NullSinks>();
      return h;
    };
    screen.fill(kPlateX, kPlateY, kPlateW, kPlateH, kPlate);
    capture->backends.mask = &mask;
  }

  // Points well inside the plate (off its edges, where chroma blends).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> plate_points() const {
    return {{kPlateX + 4, kPlateY + 4},
            {kPlateX + kPlateW / 2, kPlateY + kPlateH / 2},
            {kPlateX + kPlateW - 5, kPlateY + kPlateH - 5},
            {kPlateX + 4, kPlateY + kPlateH - 5}};
  }

  // Every plate point of the viewer's last picture passes `test`.
  bool plate_area_is(bool (*test)(const std::array<int, 3>&)) {
    for (auto [x, y] : plate_points()) {
      auto c = pictures->rgb_at(x, y);
      if (!c || !test(*c)) return false;
    }
    return true;
  }

  video::SasMask mask;
  std::shared_ptr<PictureDecoder> pictures = std::make_shared<PictureDecoder>();
};

TEST_F(HostMask, TheViewerNeverDecodesTheCodePlateWhileTheOverlayIsShownAndSeesItOnceHidden) {
  const std::string id = joined_session();
  ASSERT_FALSE(HasFailure());

  // The window reports its overlay over the plate before capture starts.
  PlainWindow window;
  video::SasOverlayArgs shown{true, double(kPlateX), double(kPlateY), double(kPlateW), double(kPlateH)};
  auto set = host_capture::set_sas_capture_mask(capture.get(), shown, &window);
  ASSERT_TRUE(set) << set.error();

  ASSERT_TRUE(start_relay_session(id));

  ASSERT_TRUE(eventually([&] { return pictures->count() >= 1; }, 10s)) << "the viewer decodes the host's frames";
  // Let a few more frames through (keyframe requests, refreshes).
  const std::size_t seen = pictures->count();
  capture->request_keyframe();
  (void)eventually([&] { return pictures->count() > seen; }, 2s);
  for (auto [x, y] : plate_points()) {
    auto c = pictures->rgb_at(x, y);
    ASSERT_TRUE(c.has_value());
    EXPECT_FALSE(looks_like_plate(*c)) << "plate pixel (" << x << ", " << y << ") reached the viewer";
    EXPECT_TRUE(looks_like_mask(*c)) << "(" << x << ", " << y << ") is " << (*c)[0] << "," << (*c)[1] << ","
                                     << (*c)[2];
  }
  // Outside the overlay the host's picture is untouched.
  auto outside = pictures->rgb_at(4, 4);
  ASSERT_TRUE(outside.has_value());
  EXPECT_LT((*outside)[0], 100);
  EXPECT_GT((*outside)[2], 150);

  // An invalid report leaves the mask in force.
  video::SasOverlayArgs bad{true, 0.0, 0.0, 0.0, 10.0};
  auto refused = host_capture::set_sas_capture_mask(capture.get(), bad, &window);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Invalid security overlay size");
  EXPECT_TRUE(mask.snapshot().active);

  // The window hides the overlay: the refresh it asks for brings the plate.
  auto hidden = host_capture::set_sas_capture_mask(capture.get(), video::SasOverlayArgs{}, &window);
  ASSERT_TRUE(hidden) << hidden.error();
  EXPECT_TRUE(eventually([&] { return plate_area_is(looks_like_plate); }, 10s))
      << "the plate shows once the overlay is hidden";
}

}  // namespace
}  // namespace kavlud::acceptance
