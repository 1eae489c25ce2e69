#pragma once
// Fakes for running the capture loop without a display, a hub or real time:
// a clock whose sleeps advance it at once, a screen the test paints, the
// displays that open it, and a publisher that records what it is given.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "video/capture.hpp"
#include "video/capture_publisher.hpp"

namespace kavlud::video::testing {

// Starts at an arbitrary instant; only sleeps and waits move it. `on_advance`
// runs after every move, so a test can act at a given time.
class FakeCaptureClock final : public CaptureClock {
 public:
  std::chrono::steady_clock::time_point now() override { return mono_; }
  std::chrono::system_clock::time_point wall_now() override { return wall_; }
  void sleep_for(std::chrono::nanoseconds d, StopReceiver&) override {
    sleeps.push_back(d);
    advance(d);
  }
  std::uint32_t wait_for_wake(WakeNotifier& notifier, std::uint32_t seen, std::chrono::nanoseconds d) override {
    waits.push_back(d);
    if (notifier.counter() == seen) advance(d);
    return notifier.counter();
  }

  void advance(std::chrono::nanoseconds d) {
    mono_ += d;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    if (on_advance) on_advance();
  }
  // Moves only the wall clock, as a suspend or a clock step does.
  void jump_wall(std::chrono::system_clock::duration d) { wall_ += d; }
  [[nodiscard]] std::chrono::nanoseconds elapsed() const { return mono_ - start_; }

  std::function<void()> on_advance;
  std::vector<std::chrono::nanoseconds> sleeps;
  std::vector<std::chrono::nanoseconds> waits;

 private:
  std::chrono::steady_clock::time_point start_{std::chrono::hours(1000)};
  std::chrono::steady_clock::time_point mono_ = start_;
  std::chrono::system_clock::time_point wall_{std::chrono::hours(480000)};
};

// A BGRA screen of the test's making; every capturer opened on it reads it.
struct FakeScreen {
  FakeScreen(std::uint32_t w, std::uint32_t h) : width(w), height(h), stride(w * 4 + 32), pixels(stride * h) {}

  void fill(std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 3> rgb) {
    for (std::uint32_t y = y0; y < y0 + h && y < height; ++y) {
      for (std::uint32_t x = x0; x < x0 + w && x < width; ++x) {
        std::uint8_t* p = pixels.data() + std::size_t{y} * stride + 4 * x;
        p[0] = rgb[2];
        p[1] = rgb[1];
        p[2] = rgb[0];
        p[3] = 0;
      }
    }
  }

  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t stride;
  std::vector<std::uint8_t> pixels;
  // Runs before every grab with the grab's number (from 1).
  std::function<void(int)> before_grab;
  std::optional<std::string> grab_error;
  int grabs = 0;
};

class FakeCapturer final : public ScreenCapturer {
 public:
  explicit FakeCapturer(FakeScreen& screen) : screen_(screen) {}
  std::expected<BgraFrame, std::string> grab() override {
    ++screen_.grabs;
    if (screen_.before_grab) screen_.before_grab(screen_.grabs);
    if (screen_.grab_error) return std::unexpected(*screen_.grab_error);
    BgraFrame frame;
    frame.width = screen_.width;
    frame.height = screen_.height;
    frame.stride = screen_.stride;
    frame.pixels = std::span<const std::uint8_t>(screen_.pixels.data(), std::size_t{screen_.stride} * screen_.height);
    return frame;
  }

 private:
  FakeScreen& screen_;
};

class FakeCaptureDisplays final : public CaptureDisplays {
 public:
  explicit FakeCaptureDisplays(FakeScreen& screen) : screen_(screen) {}
  std::uint32_t selected_display_index() override { return selected.load(); }
  std::vector<DisplayInfo> list_capture_displays() override { return displays; }
  std::expected<std::unique_ptr<ScreenCapturer>, std::string> open_display_capturer(std::uint32_t index) override {
    opened.push_back(index);
    if (open_error) return std::unexpected(*open_error);
    return std::unique_ptr<ScreenCapturer>(std::make_unique<FakeCapturer>(screen_));
  }
  void update_capture_area_for_display(std::uint32_t width, std::uint32_t height) override {
    areas.emplace_back(width, height);
  }

  std::atomic<std::uint32_t> selected{0};
  std::vector<DisplayInfo> displays{DisplayInfo{0, 0, 0, 0, 0, "Display 1", true}};
  std::optional<std::string> open_error;
  std::vector<std::uint32_t> opened;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> areas;

 private:
  FakeScreen& screen_;
};

// Records every batch and display list; pushes can be refused.
class RecordingCapturePublisher final : public CapturePublisher {
 public:
  bool has_subscriber() override { return subscribed; }
  std::expected<void, PushRefused> push(CapturedBatch batch) override {
    ++push_attempts;
    if (on_push) on_push();
    if (!subscribed || refuse_next > 0) {
      if (refuse_next > 0) --refuse_next;
      return std::unexpected(PushRefused{"The bridge is not running", std::move(batch)});
    }
    batches.push_back(std::move(batch));
    return {};
  }
  void publish_display_list(const DisplayList& message) override { display_lists.push_back(message); }

  bool subscribed = true;
  int refuse_next = 0;
  int push_attempts = 0;
  std::function<void()> on_push;
  std::vector<CapturedBatch> batches;
  std::vector<DisplayList> display_lists;
};

}  // namespace kavlud::video::testing
