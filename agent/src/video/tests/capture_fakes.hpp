#pragma once
// Fakes for running the capture loop without a display, a hub or real time:
// a clock whose sleeps advance it at once, a screen the test paints, the
// displays that open it, a stream back end the test scripts, a publisher
// that records what it is given, and the rigs that run the loop over them.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "video/capture.hpp"
#include "video/capture_publisher.hpp"
#include "video/stream_capturer.hpp"
#include "video/tile_pool.hpp"

namespace kavlud::video::testing {

// Starts at an arbitrary instant; only sleeps and waits move it. `on_advance`
// runs after every move, so a test can act at a given time; an action given
// to at() runs inside the sleep or wait that passes its time, and a wait
// that it satisfies ends right there.
class FakeCaptureClock final : public CaptureClock {
 public:
  std::chrono::steady_clock::time_point now() override { return mono_; }
  std::chrono::system_clock::time_point wall_now() override { return wall_; }
  void sleep_for(std::chrono::nanoseconds d, StopReceiver&) override {
    sleeps.push_back(d);
    pass(d, [] { return false; });
  }
  std::uint32_t wait_for_wake(WakeNotifier& notifier, std::uint32_t seen, std::chrono::nanoseconds d) override {
    waits.push_back(d);
    pass(d, [&] { return notifier.counter() != seen; });
    return notifier.counter();
  }
  WakeNotifier::Counts wait_for_bump(WakeNotifier& notifier, WakeNotifier::Counts seen,
                                     std::chrono::nanoseconds d) override {
    holds.push_back(d);
    pass(d, [&] { return notifier.counts().bumped_since(seen); });
    return notifier.counts();
  }

  // Runs `action` once the fake time since the start reaches `at`.
  void at(std::chrono::nanoseconds at, std::function<void()> action) {
    actions_.push_back({at, std::move(action)});
    std::stable_sort(actions_.begin(), actions_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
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
  std::vector<std::chrono::nanoseconds> holds;  // the waits for a bump after a change report

 private:
  // Moves up to `d` on, running the actions due on the way, and stops early
  // where `done` holds (also before moving at all).
  void pass(std::chrono::nanoseconds d, const std::function<bool()>& done) {
    const auto end = mono_ + d;
    if (done()) return;
    while (!actions_.empty() && start_ + actions_.front().first <= end) {
      auto [at, action] = std::move(actions_.front());
      actions_.erase(actions_.begin());
      if (start_ + at > mono_) advance(start_ + at - mono_);
      action();
      if (done()) return;
    }
    if (end > mono_) advance(end - mono_);
  }

  std::vector<std::pair<std::chrono::nanoseconds, std::function<void()>>> actions_;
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
  // What the open capturer was told to call when the screen changes.
  std::function<void()> report;
  // Whether the capturer names the rows of its reports (as the X11 damage
  // watch does), and the rows reported since the capture last took them.
  bool names_rows = false;
  std::vector<RowSpan> named_rows;
  // The rows each grab was asked for, in order; empty for a whole grab.
  std::vector<std::vector<RowSpan>> grabbed_rows;
  // Paints a block and reports it, as a display server's damage event does.
  void paint_and_report(std::uint32_t x, std::uint32_t y, std::array<std::uint8_t, 3> rgb) {
    fill(x, y, 8, 8, rgb);
    if (names_rows) named_rows.push_back(RowSpan{y, y + 8});
    if (report) report();
  }
};

class FakeCapturer final : public ScreenCapturer {
 public:
  explicit FakeCapturer(FakeScreen& screen) : screen_(screen) {}
  ~FakeCapturer() override { screen_.report = nullptr; }
  void report_changes_to(std::function<void()> report) override { screen_.report = std::move(report); }
  bool take_reported_rows(std::vector<RowSpan>& rows) override {
    if (!screen_.names_rows) return ScreenCapturer::take_reported_rows(rows);
    rows = std::exchange(screen_.named_rows, {});
    return true;
  }
  // Only the rows asked for are copied from the screen, as the X11
  // grabber's partial grab leaves the rest of its segment as it was.
  std::expected<BgraFrame, std::string> grab_rows(std::span<const RowSpan> rows) override {
    screen_.grabbed_rows.emplace_back(rows.begin(), rows.end());
    return grab_now(rows);
  }
  std::expected<BgraFrame, std::string> grab() override {
    screen_.grabbed_rows.emplace_back();
    const RowSpan all{0, screen_.height};
    return grab_now(std::span<const RowSpan>(&all, 1));
  }

 private:
  std::expected<BgraFrame, std::string> grab_now(std::span<const RowSpan> rows) {
    ++screen_.grabs;
    if (screen_.before_grab) screen_.before_grab(screen_.grabs);
    if (screen_.grab_error) return std::unexpected(*screen_.grab_error);
    const std::size_t size = std::size_t{screen_.stride} * screen_.height;
    if (grabbed_.size() != size) grabbed_.assign(size, 0);
    for (const RowSpan& r : rows) {
      const std::uint32_t end = std::min(r.end, screen_.height);
      if (r.first >= end || screen_.pixels.size() < size) continue;
      std::copy_n(screen_.pixels.begin() + static_cast<std::ptrdiff_t>(std::size_t{r.first} * screen_.stride),
                  std::size_t{end - r.first} * screen_.stride,
                  grabbed_.begin() + static_cast<std::ptrdiff_t>(std::size_t{r.first} * screen_.stride));
    }
    BgraFrame frame;
    frame.width = screen_.width;
    frame.height = screen_.height;
    frame.stride = screen_.stride;
    frame.pixels = std::span<const std::uint8_t>(grabbed_.data(), size);
    return frame;
  }

  FakeScreen& screen_;
  std::vector<std::uint8_t> grabbed_;  // what the grabs copied, as a grabber's segment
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
  // Hands out the buffers in `storage` one by one, then empty ones.
  std::vector<std::uint8_t> packet_storage() override {
    if (storage.empty()) return {};
    std::vector<std::uint8_t> next = std::move(storage.front());
    storage.erase(storage.begin());
    return next;
  }

  bool subscribed = true;
  int refuse_next = 0;
  int push_attempts = 0;
  std::function<void()> on_push;
  std::vector<CapturedBatch> batches;
  std::vector<DisplayList> display_lists;
  std::vector<std::vector<std::uint8_t>> storage;
};

// What the stream is doing, shared by the test and the capturer it hands
// out. A frame is handed out while its sequence is not the confirmed one;
// it stays current while the stream's generation is the one it was taken in.
struct FakeStream {
  explicit FakeStream(FakeScreen& s) : screen(s) {}

  // A new frame (the screen's pixels at the next take).
  void new_frame() { ++sequence; }

  FakeScreen& screen;
  std::uint64_t sequence = 1;
  std::uint64_t generation = 1;
  bool streaming = true;
  std::optional<std::uint64_t> acked;
  std::optional<std::uint64_t> pending;
  std::optional<std::uint64_t> pending_generation;
  // The generation of the confirmed frame while it can be handed out again.
  std::optional<std::uint64_t> confirmed_generation;
  std::optional<std::uint32_t> frame_width;  // none: the screen's
  std::optional<std::uint32_t> frame_height;
  std::optional<std::string> fatal;
  std::optional<std::string> change_error;
  // After a display change the new stream stays silent.
  bool silent_after_change = false;
  std::function<void(int)> after_take;  // with the take's number (from 1)
  // What the started capturer was told to call for every new frame.
  std::function<void()> report;
  std::function<void()> before_send;

  int takes = 0;
  int frames_taken = 0;
  int confirms = 0;
  int forgets = 0;
  int stale_sends = 0;
  bool in_send = false;
  std::vector<std::uint32_t> changes;
  std::vector<std::string> events;
};

class FakeStreamCapturer final : public StreamCapturer {
 public:
  explicit FakeStreamCapturer(FakeStream& stream) : s_(stream) {}
  ~FakeStreamCapturer() override { s_.report = nullptr; }
  void report_changes_to(std::function<void()> report) override { s_.report = std::move(report); }

  std::expected<BgraFrame, StreamFrameError> take_frame() override {
    ++s_.takes;
    if (s_.fatal) return std::unexpected(StreamFrameError{StreamFrameError::Kind::fatal, *s_.fatal});
    if (!s_.streaming) {
      return std::unexpected(
          StreamFrameError{StreamFrameError::Kind::would_block, "pipewire stream is not currently streaming"});
    }
    if (s_.acked == s_.sequence) {
      return std::unexpected(StreamFrameError{StreamFrameError::Kind::would_block, "pipewire frame pending"});
    }
    s_.pending = s_.sequence;
    s_.pending_generation = s_.generation;
    ++s_.frames_taken;
    s_.confirmed_generation.reset();
    s_.events.push_back("take");
    if (s_.after_take) s_.after_take(s_.frames_taken);
    return screen_frame();
  }
  std::expected<BgraFrame, StreamFrameError> retake_confirmed_frame() override {
    const StreamFrameError none{StreamFrameError::Kind::would_block, "no confirmed frame"};
    if (!s_.confirmed_generation || s_.pending_generation) return std::unexpected(none);
    if (!s_.streaming || *s_.confirmed_generation != s_.generation) {
      s_.confirmed_generation.reset();
      return std::unexpected(none);
    }
    s_.pending = s_.acked;
    s_.pending_generation = s_.confirmed_generation;
    s_.events.push_back("retake");
    return screen_frame();
  }
  BgraFrame screen_frame() const {
    BgraFrame frame;
    frame.width = s_.frame_width.value_or(s_.screen.width);
    frame.height = s_.frame_height.value_or(s_.screen.height);
    frame.stride = s_.screen.stride;
    frame.pixels = std::span<const std::uint8_t>(s_.screen.pixels.data(),
                                                 std::size_t{s_.screen.stride} * std::max(frame.height, 1U));
    return frame;
  }
  bool frame_still_current() override {
    if (!current()) return false;
    s_.events.push_back("current");
    confirm_frame();
    return true;
  }
  void forget_frame() override {
    ++s_.forgets;
    s_.events.push_back("forget");
    s_.pending.reset();
    s_.pending_generation.reset();
  }
  std::optional<bool> send_packet(const std::function<bool()>& send) override {
    if (s_.before_send) s_.before_send();
    if (!current()) {
      ++s_.stale_sends;
      s_.events.push_back("stale");
      return std::nullopt;
    }
    s_.in_send = true;
    const bool sent = send();
    s_.in_send = false;
    s_.events.push_back(sent ? "sent" : "refused");
    return sent;
  }
  void confirm_frame() override {
    ++s_.confirms;
    s_.events.push_back("confirm");
    if (s_.pending_generation) s_.confirmed_generation = s_.pending_generation;
    if (s_.pending) s_.acked = s_.pending;
    s_.pending.reset();
    s_.pending_generation.reset();
  }
  std::expected<void, std::string> change_display(std::uint32_t index) override {
    s_.changes.push_back(index);
    if (s_.change_error) return std::unexpected(*s_.change_error);
    ++s_.generation;
    s_.new_frame();
    if (s_.silent_after_change) s_.streaming = false;
    return {};
  }

 private:
  bool current() const { return s_.streaming && s_.pending_generation == s_.generation; }
  FakeStream& s_;
};

class FakeStreamSource final : public StreamCaptureSource {
 public:
  explicit FakeStreamSource(FakeStream& stream) : stream_(stream) {}
  bool use_for_this_session() override { return wayland; }
  std::expected<std::unique_ptr<StreamCapturer>, CaptureStartupError> start(std::uint32_t index,
                                                                            StopReceiver) override {
    started.push_back(index);
    if (start_error) return std::unexpected(*start_error);
    return std::make_unique<FakeStreamCapturer>(stream_);
  }

  bool wayland = true;
  std::optional<CaptureStartupError> start_error;
  std::vector<std::uint32_t> started;

 private:
  FakeStream& stream_;
};

// What every capture loop run reports into: the publisher, the signals and
// metrics, the start-up channel, the stop signal and the capture-stopped
// texts; context() hands them to the loop with the run's other parts.
struct CaptureLoopRecorder {
  CaptureLoopRecorder() {
    auto [tx, rx] = make_channel<CaptureStartupResult>(1);
    startup = std::move(rx);
    reporter = std::make_unique<CaptureStartupReporter>(std::move(tx));
    renew_stop();
  }

  // A fresh stop signal, for a run after one that was stopped.
  void renew_stop() {
    auto [tx, rx] = make_stop_signal();
    stop_tx = std::move(tx);
    stop_rx = std::move(rx);
  }

  [[nodiscard]] CaptureLoopContext context(CaptureDisplays& displays, SasMask& mask, CaptureClock& clock,
                                           TileEncodePool* pool) {
    CaptureLoopContext context;
    context.stop = stop_rx;
    context.displays = &displays;
    context.publisher = &publisher;
    context.signals = &signals;
    context.metrics = &metrics;
    context.mask = &mask;
    context.reporter = reporter.get();
    context.capture_stopped = [this](const std::string& m) { stopped.push_back(m); };
    context.clock = &clock;
    context.pool = pool;
    return context;
  }

  RecordingCapturePublisher publisher;
  CaptureSignals signals;
  CaptureMetrics metrics;
  Receiver<CaptureStartupResult> startup;
  std::unique_ptr<CaptureStartupReporter> reporter;
  StopSender stop_tx;
  StopReceiver stop_rx;
  std::vector<std::string> stopped;
};

// The capture loop over the fakes: a painted screen behind its displays, a
// fake clock and mask time, a two-thread encode pool, and optionally a
// scripted stream on the same screen. run() ends the loop once `until`
// holds (checked after every clock move and wherever a fixture calls
// check(): on every grab or take) or `limit` of fake time passed.
struct FakeCaptureRig : CaptureLoopRecorder {
  FakeCaptureRig(std::uint32_t w, std::uint32_t h) : screen(w, h), displays(screen), stream(screen), source(stream) {
    screen.fill(0, 0, w, h, {40, 80, 160});
  }

  // `stream_source` set: the loop captures through it instead of the screen.
  void run_loop(std::function<bool()> until, std::chrono::nanoseconds limit, StreamCaptureSource* stream_source) {
    until_ = std::move(until);
    limit_ = limit;
    clock.on_advance = [this] {
      if (at_time) at_time(clock.elapsed());
      check();
    };
    CaptureLoopContext context = this->context(displays, mask, clock, pool.get());
    context.batch_sequence = &sequence;
    context.stream_source = stream_source;
    capture_loop(context);
    until_ = nullptr;
  }

  void check() {
    if (clock.elapsed() >= limit_ || (until_ && until_())) stop_tx.set(true);
  }

  [[nodiscard]] std::size_t sleeps_of(std::chrono::nanoseconds d) const {
    return static_cast<std::size_t>(std::count(clock.sleeps.begin(), clock.sleeps.end(), d));
  }

  FakeScreen screen;
  FakeCaptureDisplays displays;
  FakeStream stream;
  FakeStreamSource source;
  std::uint64_t mask_now_ms = 1'000'000;
  SasMask mask{[this] { return mask_now_ms; }};
  FakeCaptureClock clock;
  std::atomic<std::uint32_t> sequence{0};
  std::unique_ptr<TileEncodePool> pool = std::make_unique<TileEncodePool>(2);
  // Runs after every clock move with the fake time passed.
  std::function<void(std::chrono::nanoseconds)> at_time;

 private:
  std::function<bool()> until_;
  std::chrono::nanoseconds limit_{};
};

}  // namespace kavlud::video::testing
