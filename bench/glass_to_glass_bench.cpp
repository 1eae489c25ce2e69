// Glass to glass: from a change painted on the host's X display to the same
// pixels on the viewer's screen, with both agents in this process. Two Xvfb
// servers at 1920x1080x24: the host's capture grabs display A through the
// X11 grabber (the program's display chain), the viewer's relay or LAN start
// hands frames to the program's remote view (presentation, native view and
// remote-view window) on display B. The bench paints into a full-screen
// window on A, takes the time at the paint's XSync, and polls display B's
// pixels on a connection of its own until every changed place shows the new
// colour.
//
// Cases, each over the relay and over a LAN lane: one 64x64 block, twenty
// scattered 64x64 blocks, the whole screen; p50 and p99 per case, and the
// frames per second the viewer presents while a square moves across the
// host's screen without pause. Beside it each pipeline stage's share of the
// time, from the agents' own stage clocks.
//
// Beside the cases, the viewer window's paint per change: from the paint on
// the host to the start of the video widget's draw, from there to the end of
// the window's paint (the frame clock's paint phase: the rest of the window,
// the web view above the video included), and from that end to the pixels
// seen on display B. Beside each case the wait before the grab: from the
// paint's start to the start of the host's first grab after it. Each change
// is also placed on one time line, step by step from the paint to the
// pixels seen (p50, p99 and the slowest changes' mean of every step).
//
// Run: build/bench/kavlud_bench_glass_to_glass [--changes N] [--quick]
// [--whole-redraw] [--no-damage] [--still S] [--starts N] (default 200 changes per case; --quick: 20;
// --whole-redraw: every redraw of the video widget covers all of it, as
// before the view redrew only the changed areas; --no-damage: the host's X
// server runs without its DAMAGE extension, so the capture looks only at its
// own ticks, the reference to run beside the default; --still S: after the
// cases the screen stays still for S seconds and the capture threads' CPU
// per second of it is printed; --starts N: only the session starts, N per
// lane taken in turns, and the p50 of each step from the host's Accept to
// the first picture). Needs Xvfb; starts a private session bus itself when
// none is set.

#include "acceptance/host_join.hpp"
#include "acceptance/tests/host_agent_fixture.hpp"
#include "app/dispatch.hpp"
#include "app/embedded_assets.hpp"
#include "app/remote_view_wiring.hpp"
#include "common/json.hpp"
#include "device_events/supervisor.hpp"
#include "displays/capture_displays.hpp"
#include "displays/host_display.hpp"
#include "gui_fixture.hpp"
#include "metrics/stage_times.hpp"
#include "platform/platform_profile.hpp"
#include "video/capture_publisher.hpp"
#include "video/screen_capturer.hpp"
#include "xvfb_server.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kavlud;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kBlock = 64;

int g_changes = 200;
bool g_whole_redraw = false;
bool g_no_damage = false;
int g_starts = 0;  // 0: the measured cases after one start per lane
std::chrono::milliseconds g_motion_time = 5000ms;
std::unique_ptr<x11_capture::testing::XvfbServer> g_host_display;
std::unique_ptr<x11_capture::testing::XvfbServer> g_viewer_display;

struct Colour {
  int r, g, b;
};
constexpr Colour kBackground{128, 128, 128};
constexpr std::array<Colour, 2> kFlip = {Colour{230, 40, 40}, Colour{40, 80, 230}};

unsigned long pixel_of(Colour c) {
  return (static_cast<unsigned long>(c.r) << 16) | (static_cast<unsigned long>(c.g) << 8) | static_cast<unsigned long>(c.b);
}

bool near(Colour got, Colour want) {
  return std::abs(got.r - want.r) <= 40 && std::abs(got.g - want.g) <= 40 && std::abs(got.b - want.b) <= 40;
}

// A rectangle of the host's screen.
struct Place {
  int x, y, w, h;
};

// One measured case: its changes' times in milliseconds and how many never
// showed within the wait.
struct CaseResult {
  std::string mode;
  std::string name;
  std::vector<double> ms;
  int missed = 0;
  std::vector<double> wait_ms;  // paint to the start of the next grab
};

// When the host's grabs started, in order.
class GrabTimes {
 public:
  void add(Clock::time_point at) {
    std::lock_guard lock(mutex_);
    times_.push_back(at);
  }
  // The first grab that started at `at` or later.
  std::optional<Clock::time_point> first_from(Clock::time_point at) {
    std::lock_guard lock(mutex_);
    auto found = std::lower_bound(times_.begin(), times_.end(), at);
    if (found == times_.end()) return std::nullopt;
    return *found;
  }

 private:
  std::mutex mutex_;
  std::vector<Clock::time_point> times_;
};
GrabTimes g_grabs;

// The program's X11 grabber with the start of every grab noted.
class TimedCapturer final : public video::ScreenCapturer {
 public:
  explicit TimedCapturer(std::unique_ptr<video::ScreenCapturer> inner) : inner_(std::move(inner)) {}
  std::expected<video::BgraFrame, std::string> grab() override {
    g_grabs.add(Clock::now());
    return inner_->grab();
  }
  std::expected<video::BgraFrame, std::string> grab_rows(std::span<const video::RowSpan> rows) override {
    g_grabs.add(Clock::now());
    return inner_->grab_rows(rows);
  }
  void report_changes_to(std::function<void()> report) override { inner_->report_changes_to(std::move(report)); }
  bool take_reported_rows(std::vector<video::RowSpan>& rows) override { return inner_->take_reported_rows(rows); }

 private:
  std::unique_ptr<video::ScreenCapturer> inner_;
};

class TimedCaptureDisplays final : public video::CaptureDisplays {
 public:
  explicit TimedCaptureDisplays(video::CaptureDisplays& inner) : inner_(inner) {}
  std::uint32_t selected_display_index() override { return inner_.selected_display_index(); }
  std::vector<video::DisplayInfo> list_capture_displays() override { return inner_.list_capture_displays(); }
  std::expected<std::unique_ptr<video::ScreenCapturer>, std::string> open_display_capturer(std::uint32_t index) override {
    auto opened = inner_.open_display_capturer(index);
    if (!opened) return opened;
    return std::unique_ptr<video::ScreenCapturer>(std::make_unique<TimedCapturer>(std::move(*opened)));
  }
  void update_capture_area_for_display(std::uint32_t width, std::uint32_t height) override {
    inner_.update_capture_area_for_display(width, height);
  }

 private:
  video::CaptureDisplays& inner_;
};

struct MotionResult {
  std::string mode;
  double fps = 0;
  double painted_fps = 0;
};

struct StageShare {
  std::string mode;
  int changes = 0;
  metrics::StageSnapshot stages;
};

// One session's start, from the host's Accept to the first frame the
// viewer's window shows: each step's end in milliseconds after the Accept.
struct FirstPicture {
  std::string mode;
  Clock::time_point accept_at{};
  std::vector<std::pair<std::string, double>> steps;

  void step(const char* name) { mark(name, Clock::now()); }
  void mark(const char* name, Clock::time_point at) {
    steps.emplace_back(name, std::chrono::duration<double, std::milli>(at - accept_at).count());
  }
  // The steps in the order they ended (the watcher's marks fall between
  // the driver's).
  void sort() {
    std::stable_sort(steps.begin(), steps.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  }
};

// Beside a session's start, polled on a thread of its own: when the host's
// hub took its first batch after the Accept (the capture's first frame,
// encoded and published) and its second (what else the host encodes while
// the window opens), and when the viewer first opened a video frame,
// finished a decode and handed a picture on (the agents' stage clocks); the
// first grab comes from the grab times.
class StartWatch {
 public:
  StartWatch(std::shared_ptr<host_session::CaptureHub> hub, Clock::time_point accept_at)
      : hub_(std::move(hub)), accept_at_(accept_at), baseline_(hub_->published_frames.load()),
        stages_(metrics::stage_times()) {
    thread_ = std::thread([this] {
      const auto count = [](const metrics::StageSnapshot& s, metrics::Stage stage) {
        return s[static_cast<std::size_t>(stage)].count;
      };
      while (!stop_.load()) {
        const auto now = Clock::now();
        const std::uint64_t published = hub_->published_frames.load() - baseline_;
        if (!published_at_ && published >= 1) published_at_ = now;
        if (!second_published_at_ && published >= 2) second_published_at_ = now;
        const metrics::StageSnapshot stages = metrics::stage_times();
        for (auto [stage, at] : {std::pair{metrics::Stage::open, &opened_at_}, std::pair{metrics::Stage::decode, &decoded_at_},
                                 std::pair{metrics::Stage::present, &presented_at_}}) {
          if (!*at && count(stages, stage) != count(stages_, stage)) *at = now;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(250));
      }
    });
  }
  ~StartWatch() { finish(); }
  StartWatch(const StartWatch&) = delete;
  StartWatch& operator=(const StartWatch&) = delete;

  // Ends the watch and adds what it saw to `first`.
  void finish(FirstPicture* first = nullptr) {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (first == nullptr) return;
    if (auto grabbed = g_grabs.first_from(accept_at_)) first->mark("host's first grab", *grabbed);
    if (published_at_) first->mark("host's first batch out", *published_at_);
    if (second_published_at_) first->mark("host's second batch out", *second_published_at_);
    if (opened_at_) first->mark("viewer opened a video frame", *opened_at_);
    if (decoded_at_) first->mark("viewer decoded a tile", *decoded_at_);
    if (presented_at_) first->mark("viewer handed a picture on", *presented_at_);
  }

 private:
  std::shared_ptr<host_session::CaptureHub> hub_;
  Clock::time_point accept_at_;
  std::uint64_t baseline_;
  std::atomic<bool> stop_{false};
  metrics::StageSnapshot stages_;
  // Written by the thread, read once it has been joined.
  std::optional<Clock::time_point> published_at_, second_published_at_, opened_at_, decoded_at_, presented_at_;
  std::thread thread_;
};

// The viewer window's paint: when the video widget's draws started and when
// the window's paint phases ended, from the main thread.
struct PaintTrace {
  std::mutex mutex;
  std::vector<Clock::time_point> draws;
  std::vector<Clock::time_point> paint_ends;
  std::vector<double> paint_ms;  // each paint phase's length
  Clock::time_point phase_start;
  GtkWidget* area = nullptr;

  void clear() {
    std::lock_guard lock(mutex);
    draws.clear();
    paint_ends.clear();
    paint_ms.clear();
  }
};
PaintTrace g_trace;

// Per change: host paint -> draw start, draw start -> paint end, paint end
// -> seen, in ms.
struct PaintSplit {
  std::string mode;
  std::string name;
  std::vector<double> to_draw, draw_to_end, end_to_seen, phases;
};
std::vector<PaintSplit> g_splits;

// One change on one time line: the host's paint, the start of its first
// grab, the ends of the stage passes that carried it (the last pass of each
// stage before the change was seen, which with one change at a time is
// that change's), the start of the video widget's draw, the end of the
// window's paint and the pixels seen. Each step is the time from the point
// before it, so the steps add up to the change's time.
constexpr std::array<const char*, 9> kTimelineSteps = {"to grab",      "grab..encode", "to socket",
                                                       "wire..open",   "decode",       "hand-over",
                                                       "to draw",      "draw..paint",  "to seen"};
struct Timeline {
  std::string mode;
  std::string name;
  std::vector<std::array<double, kTimelineSteps.size()>> changes;
  std::vector<double> totals;
  std::vector<int> numbers;  // each placed change's number in its case, from 0
};
std::vector<Timeline> g_timelines;

// A still screen after the cases: the CPU the host's capture threads used
// per second of it.
int g_still_seconds = 0;
struct StillCpu {
  std::string mode;
  double capture_ms_per_s = 0;
  double damage_ms_per_s = 0;
};
std::vector<StillCpu> g_still;

// CPU time in ms of this process's threads whose name starts with `prefix`.
double threads_cpu_ms(const std::string& prefix) {
  double total = 0;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind(prefix, 0) != 0) continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // After the name's closing parenthesis: fields 3 onwards; utime and
    // stime are fields 14 and 15.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    total += 1000.0 * static_cast<double>(utime + stime) / static_cast<double>(ticks);
  }
  return total;
}

Clock::time_point stage_end(const metrics::StageSnapshot& stages, metrics::Stage stage) {
  return Clock::time_point(std::chrono::nanoseconds(stages[static_cast<std::size_t>(stage)].last_end_ns));
}

// Adds the change painted at `painted` (asked for at `asked`) and seen at
// `seen` when every point lies in order between the paint and the sight.
void place_change(Timeline& timeline, int number, Clock::time_point asked, Clock::time_point painted,
                  Clock::time_point seen) {
  const metrics::StageSnapshot stages = metrics::stage_times();
  const auto grabbed = g_grabs.first_from(asked);
  std::optional<Clock::time_point> draw;
  std::optional<Clock::time_point> end;
  {
    std::lock_guard lock(g_trace.mutex);
    for (auto t : g_trace.draws) {
      if (t >= painted && t <= seen) draw = t;
    }
    for (auto t : g_trace.paint_ends) {
      if (draw && t >= *draw) {
        end = t;
        break;
      }
    }
  }
  if (!grabbed || !draw || !end) return;
  const std::array<Clock::time_point, kTimelineSteps.size() + 1> points = {
      painted,
      *grabbed,
      stage_end(stages, metrics::Stage::encode),
      stage_end(stages, metrics::Stage::socket),
      stage_end(stages, metrics::Stage::open),
      stage_end(stages, metrics::Stage::decode),
      stage_end(stages, metrics::Stage::present),
      *draw,
      *end,
      seen};
  std::array<double, kTimelineSteps.size()> steps{};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // A grab woken by the paint may start just before its XSync returned.
    if (points[i + 1] < (i == 0 ? asked : points[i]) || points[i + 1] > points.back()) return;
    steps[i] = std::chrono::duration<double, std::milli>(points[i + 1] - points[i]).count();
  }
  timeline.changes.push_back(steps);
  timeline.totals.push_back(std::chrono::duration<double, std::milli>(seen - painted).count());
  timeline.numbers.push_back(number);
}

void trace_paint(GtkWidget* area) {
  g_trace.area = area;
  GdkFrameClock* clock = gtk_widget_get_frame_clock(gtk_widget_get_toplevel(area));
  if (clock == nullptr) return;
  g_signal_connect(clock, "before-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer) {
                     g_trace.phase_start = Clock::now();
                   }), nullptr);
  // Connected after the window's own paint handler: runs once it is done.
  g_signal_connect(clock, "paint", G_CALLBACK(+[](GdkFrameClock*, gpointer) {
                     const auto now = Clock::now();
                     std::lock_guard lock(g_trace.mutex);
                     g_trace.paint_ends.push_back(now);
                     g_trace.paint_ms.push_back(std::chrono::duration<double, std::milli>(now - g_trace.phase_start).count());
                   }), nullptr);
  g_signal_add_emission_hook(
      g_signal_lookup("draw", GTK_TYPE_WIDGET), 0,
      +[](GSignalInvocationHint*, guint, const GValue* values, gpointer) -> gboolean {
        if (g_value_get_object(&values[0]) == static_cast<gpointer>(g_trace.area)) {
          std::lock_guard lock(g_trace.mutex);
          g_trace.draws.push_back(Clock::now());
        }
        return TRUE;
      },
      nullptr, nullptr);
}

// The split of one change seen at `seen` after the paint at `painted`: the
// last draw start before `seen` and the first paint end after it.
void split_change(PaintSplit& split, Clock::time_point painted, Clock::time_point seen) {
  std::lock_guard lock(g_trace.mutex);
  std::optional<Clock::time_point> draw;
  for (auto t : g_trace.draws) {
    if (t >= painted && t <= seen) draw = t;
  }
  if (!draw) return;
  std::optional<Clock::time_point> end;
  for (auto t : g_trace.paint_ends) {
    if (t >= *draw) {
      end = t;
      break;
    }
  }
  if (!end) return;
  const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  split.to_draw.push_back(ms(*draw - painted));
  split.draw_to_end.push_back(ms(*end - *draw));
  split.end_to_seen.push_back(ms(seen - *end));
}

std::vector<CaseResult> g_cases;
std::vector<MotionResult> g_motion;
std::vector<StageShare> g_stages;
std::vector<FirstPicture> g_first_pictures;

std::uint64_t presented() {
  return metrics::stage_times()[static_cast<std::size_t>(metrics::Stage::present)].count;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

// The host's screen: a full-screen window without decoration on display A.
class HostPainter {
 public:
  explicit HostPainter(const std::string& display) {
    dpy_ = XOpenDisplay(display.c_str());
    if (dpy_ == nullptr) return;
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = pixel_of(kBackground);
    window_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, kWidth, kHeight, 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    gc_ = XCreateGC(dpy_, window_, 0, nullptr);
    XMapRaised(dpy_, window_);
    fill({0, 0, kWidth, kHeight}, kBackground);
  }
  ~HostPainter() {
    if (dpy_ == nullptr) return;
    XFreeGC(dpy_, gc_);
    XDestroyWindow(dpy_, window_);
    XCloseDisplay(dpy_);
  }
  HostPainter(const HostPainter&) = delete;
  HostPainter& operator=(const HostPainter&) = delete;

  [[nodiscard]] bool ok() const { return dpy_ != nullptr; }

  // Paints the places and returns once the server has drawn them.
  Clock::time_point paint(const std::vector<Place>& places, Colour c) {
    XSetForeground(dpy_, gc_, pixel_of(c));
    for (const Place& p : places) XFillRectangle(dpy_, window_, gc_, p.x, p.y, static_cast<unsigned>(p.w), static_cast<unsigned>(p.h));
    XSync(dpy_, False);
    return Clock::now();
  }
  void fill(Place p, Colour c) { (void)paint({p}, c); }

 private:
  Display* dpy_ = nullptr;
  Window window_ = 0;
  GC gc_{};
};

// Maps the host's screen to where the viewer's window shows it on display
// B, and reads single pixels there.
class ViewerProbe {
 public:
  struct Layout {
    double x = 0, y = 0, w = 0, h = 0;  // screen position of the drawn frame
  };
  ViewerProbe(const std::string& display, Layout layout) : layout_(layout) {
    dpy_ = XOpenDisplay(display.c_str());
  }
  ~ViewerProbe() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  ViewerProbe(const ViewerProbe&) = delete;
  ViewerProbe& operator=(const ViewerProbe&) = delete;
  [[nodiscard]] bool ok() const { return dpy_ != nullptr; }

  // The colour on the viewer's screen at the host's point (x, y).
  Colour at(int x, int y) {
    const int sx = static_cast<int>(layout_.x + (x + 0.5) * layout_.w / kWidth);
    const int sy = static_cast<int>(layout_.y + (y + 0.5) * layout_.h / kHeight);
    XImage* image = XGetImage(dpy_, DefaultRootWindow(dpy_), sx, sy, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return {-1000, -1000, -1000};
    const unsigned long p = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return {static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff), static_cast<int>(p & 0xff)};
  }

  // The points that stand for a place: its middle, or a 3x3 grid of a large
  // one.
  static std::vector<std::pair<int, int>> points_of(const Place& p) {
    if (p.w <= 2 * kBlock) return {{p.x + p.w / 2, p.y + p.h / 2}};
    std::vector<std::pair<int, int>> points;
    for (int i = 1; i <= 3; ++i) {
      for (int j = 1; j <= 3; ++j) points.emplace_back(p.x + p.w * i / 4, p.y + p.h * j / 4);
    }
    return points;
  }

  // Polls until every point shows `c`; the time it was first seen whole.
  std::optional<Clock::time_point> wait_for(const std::vector<Place>& places, Colour c, std::chrono::milliseconds limit) {
    std::vector<std::pair<int, int>> left;
    for (const Place& p : places) {
      for (auto point : points_of(p)) left.push_back(point);
    }
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      std::erase_if(left, [&](const std::pair<int, int>& point) { return near(at(point.first, point.second), c); });
      if (left.empty()) return Clock::now();
    }
    return std::nullopt;
  }

 private:
  Display* dpy_ = nullptr;
  Layout layout_;
};

// Twenty 64x64 blocks spread over the screen, none touching another.
std::vector<Place> scattered_blocks() {
  std::vector<Place> blocks;
  std::uint32_t seed = 12345;
  auto next = [&seed](int bound) {
    seed = seed * 1664525U + 1013904223U;
    return static_cast<int>((seed >> 8) % static_cast<std::uint32_t>(bound));
  };
  // One block in a random spot of each cell of a 5x4 grid.
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 5; ++column) {
      const int cell_w = kWidth / 5;
      const int cell_h = kHeight / 4;
      blocks.push_back(Place{column * cell_w + next(cell_w - kBlock), row * cell_h + next(cell_h - kBlock), kBlock, kBlock});
    }
  }
  return blocks;
}

struct HostScreen final : host_session::HostDisplayControl {
  std::vector<video::DisplayInfo> list_capture_displays() override {
    return {video::DisplayInfo{0, kWidth, kHeight, 0, 0, "Display 1", true}};
  }
  std::uint32_t selected_display_index() override { return 0; }
  std::expected<void, std::string> select_capture_display(std::uint32_t index) override {
    if (index != 0) return std::unexpected(std::string("no such display"));
    return {};
  }
};

// The host's capture over display A, as the program builds it.
struct HostDisplayChain {
  explicit HostDisplayChain(const std::string& display)
      : source(display), displays(source, std::nullopt, selection), capture_displays(displays, [](const displays::CaptureArea&) {}),
        timed(capture_displays) {}
  displays::DisplaySelection selection;
  displays::X11DisplaySource source;
  displays::HostDisplays displays;
  displays::HostCaptureDisplays capture_displays;
  TimedCaptureDisplays timed;
};

class GlassToGlass : public acceptance::testing::HostAgent {
 protected:
  static void SetUpTestSuite() {
    TwoAgents::SetUpTestSuite();
    ::setenv("DISPLAY", g_viewer_display->display_name().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("WEBKIT_DMABUF_RENDERER_FORCE_SHM", "1", 1);
  }

  void SetUp() override {
    HostAgent::SetUp();
    if (HasFatalFailure()) return;
    chain = std::make_shared<HostDisplayChain>(g_host_display->display_name());
    host_capture::CaptureBackends backends;
    backends.displays = std::shared_ptr<video::CaptureDisplays>(chain, &chain->timed);
    capture = std::make_shared<host_capture::HostCapture>(*runtime, backends);
    accept_env->host.capture = capture;
    accept_env->host.displays = std::make_shared<HostScreen>();
    use_short_worker_start(150, 50ms);
    // As in the program, the viewer's device event stream is live before
    // it connects: the service's news of the host's acceptance reaches it.
    viewer_device_events =
        spawn_task(runtime->executor(), "bench", device_events::supervise_device_events(env->state, {}));
    ASSERT_TRUE(sessions::eventually([&] { return env->state->device_events_connected.load(); }, 10s))
        << "the viewer's device event stream did not go live";
  }

  void TearDown() override {
    watch.reset();
    if (runtime) {
      viewer_device_events.abort();
      runtime->block_on(viewer_device_events.join());
    }
    stop_host();
    joiner.reset();
    TwoAgents::TearDown();
    context = app::DispatchContext{};
    // As in the program, the remote view lives to the end of the process:
    // work it posted to the main loop may still run in the next case's loop.
    static std::vector<std::shared_ptr<app::RemoteViewParts>> kept;
    if (parts) kept.push_back(std::move(parts));
  }

  // Runs `work` on a thread of its own while the main loop keeps running.
  // A step that hangs ends the run with its name.
  template <class F>
  auto off_main(const char* step, F work) -> decltype(work()) {
    auto done = std::async(std::launch::async, std::move(work));
    if (!app::testing::pump_until([&] { return done.wait_for(0ms) == std::future_status::ready; }, 60s)) {
      std::fprintf(stderr, "glass to glass: %s did not finish within 60 s\n", step);
      std::fflush(nullptr);
      std::_Exit(1);
    }
    return done.get();
  }

  app::CommandResult call(const std::string& name, const std::string& args) {
    auto value = json::parse(args, 1 << 16);
    auto answer = std::make_shared<std::optional<app::CommandResult>>();
    auto mutex = std::make_shared<std::mutex>();
    if (!value || !app::dispatch_command(context, name, *value, false, [answer, mutex](app::CommandResult result) {
          std::lock_guard lock(*mutex);
          *answer = std::move(result);
        })) {
      return std::unexpected(name + " was not taken");
    }
    app::testing::pump_until([&] {
      std::lock_guard lock(*mutex);
      return answer->has_value();
    });
    std::lock_guard lock(*mutex);
    if (!answer->has_value()) return std::unexpected(name + " was not answered");
    return std::move(**answer);
  }

  // The session up to running frames over `mode` ("relay" or "lan"). Each
  // step's end goes into `first`, timed from the host's Accept.
  std::string start_session(const std::string& mode, FirstPicture& first) {
    const bool lan = mode == "lan";
    accept_env->host_worker = lan;
    const std::string id = request(host_device.kavlud_id);
    auto step = [&](const char* name) { first.step(name); };
    // The join as the fixture does it, with the time of each step: the
    // viewer authorises with the one-time code, the host accepts, both
    // sides agree on the session keys.
    off_main("the join", [&] {
      std::promise<std::expected<nlohmann::ordered_json, std::string>> viewer_done;
      std::thread viewer([&] { viewer_done.set_value(connect(id, std::string(sessions::kHostCode))); });
      EXPECT_TRUE(sessions::eventually([&] {
        return service->with_state(
            [&](test_service::ServiceState& s) { return !s.sessions.at(id)["pairing_code"].is_null(); });
      }));
      first.accept_at = Clock::now();
      watch = std::make_unique<StartWatch>(capture->hub, first.accept_at);
      auto accepted = runtime->block_on(acceptance::accept_pending_session(accept_env, id));
      EXPECT_TRUE(accepted) << accepted.error();
      step("accept answered");
      auto connected = viewer_done.get_future().get();
      viewer.join();
      EXPECT_TRUE(connected) << connected.error();
      step("viewer connected");
      EXPECT_TRUE(sessions::eventually([&] {
        auto* v = viewer_entry(id);
        auto* h = host_entry(id);
        return v != nullptr && h != nullptr && sessions::cipher_of(v->key_state) && sessions::cipher_of(h->key_state);
      }));
      step("keys agreed");
      return 0;
    });
    if (HasFailure()) return {};
    if (lan) {
      std::optional<std::uint16_t> port;
      EXPECT_TRUE(sessions::eventually(
          [&] {
            for (const std::string& text : signals_of("p2p_candidates")) {
              std::smatch found;
              if (std::regex_search(text, found, std::regex(R"re(\\?"port\\?"\s*:\s*(\d+))re"))) {
                port = static_cast<std::uint16_t>(std::stoi(found[1].str()));
              }
            }
            return port.has_value();
          },
          10s))
          << "no LAN offer";
      if (!port) return {};
      step("LAN offer seen");
      auto started = off_main("the viewer's LAN start", [&] { return runtime->block_on(sessions::run_p2p_viewer_start(env, "127.0.0.1", *port, id)); });
      EXPECT_TRUE(started) << started.error();
      step("LAN lane up");
    } else {
      auto host_started = off_main("the host's relay start", [&] { return runtime->block_on(acceptance::begin_host_relay_start(accept_env, id)); });
      EXPECT_TRUE(host_started) << host_started.error();
      step("host relay started");
      auto started = off_main("the viewer's relay start", [&] { return runtime->block_on(sessions::run_relay_viewer_start(env, id)); });
      EXPECT_TRUE(started) << started.error();
      step("viewer relay started");
      auto captured = off_main("the host's capture start", [&] {
        return runtime->block_on(host_capture::start_native_relay_capture_inner(capture, host_state->sessions, id, true, true));
      });
      EXPECT_TRUE(captured) << captured.error();
      step("capture's first batch");
    }
    if (HasFailure()) return {};
    EXPECT_TRUE(app::testing::pump_until([&] { return parts->presentation.is_viewer_frame_received(id); }, 20s))
        << "no picture reached the viewer";
    step("first frame decoded");
    return id;
  }

  // Where the native view draws the frame on display B.
  std::optional<ViewerProbe::Layout> frame_on_screen(shell::Shell& shell) {
    const auto layout = parts->native.get_native_video_layout();
    GtkWidget* base = shell.base_widget(kavlud::kRemoteViewWindow);
    GdkWindow* gdk = base == nullptr ? nullptr : gtk_widget_get_window(gtk_widget_get_toplevel(base));
    if (!layout || gdk == nullptr) return std::nullopt;
    int x = 0;
    int y = 0;
    gdk_window_get_origin(gdk, &x, &y);
    return ViewerProbe::Layout{x + (*layout)["drawX"].get<double>(),
                               y + parts->video.inset() + (*layout)["drawY"].get<double>(),
                               (*layout)["drawW"].get<double>(), (*layout)["drawH"].get<double>()};
  }

  // The measured cases and the moving pattern, on a thread of their own;
  // the main loop keeps presenting meanwhile.
  void measure(const std::string& mode, ViewerProbe::Layout layout) {
    std::atomic<bool> done{false};
    std::string problem;
    std::thread worker([&] {
      HostPainter host(g_host_display->display_name());
      ViewerProbe viewer(g_viewer_display->display_name(), layout);
      if (!host.ok() || !viewer.ok()) {
        problem = "cannot open the displays";
        done = true;
        return;
      }
      const Place whole{0, 0, kWidth, kHeight};
      if (!viewer.wait_for({whole}, kBackground, 10s)) problem = "the viewer never showed the host's background";
      const std::vector<std::pair<std::string, std::vector<Place>>> cases = {
          {"one 64x64 block", {Place{kWidth / 2 - 37, kHeight / 2 - 21, kBlock, kBlock}}},
          {"20 scattered blocks", scattered_blocks()},
          {"full screen", {whole}},
      };
      std::uint32_t jitter = 7;
      for (const auto& [name, places] : cases) {
        if (!problem.empty()) break;
        CaseResult result{mode, name, {}, 0};
        PaintSplit split{mode, name, {}, {}, {}, {}};
        Timeline timeline{mode, name, {}, {}};
        metrics::reset_stage_times();
        g_trace.clear();
        for (int i = 0; i < g_changes; ++i) {
          const Colour c = kFlip[static_cast<std::size_t>(i) % 2];
          // A grab woken by the change may start before the painter's
          // XSync returns: its wait is taken from before the paint.
          const Clock::time_point asked = Clock::now();
          const Clock::time_point painted = host.paint(places, c);
          auto seen = viewer.wait_for(places, c, 3s);
          if (seen) {
            result.ms.push_back(std::chrono::duration<double, std::milli>(*seen - painted).count());
            split_change(split, painted, *seen);
            place_change(timeline, i, asked, painted, *seen);
            if (auto grabbed = g_grabs.first_from(asked)) {
              result.wait_ms.push_back(std::chrono::duration<double, std::milli>(*grabbed - asked).count());
            }
          } else {
            ++result.missed;
          }
          // A pause of 40..100 ms, so changes do not fall in step with the
          // capture's ticks.
          jitter = jitter * 1103515245U + 12345U;
          std::this_thread::sleep_for(std::chrono::milliseconds(40 + (jitter >> 16) % 61));
        }
        g_stages.push_back(StageShare{mode + ", " + name, g_changes, metrics::stage_times()});
        {
          std::lock_guard lock(g_trace.mutex);
          split.phases = g_trace.paint_ms;
        }
        g_splits.push_back(std::move(split));
        g_timelines.push_back(std::move(timeline));
        g_cases.push_back(std::move(result));
        host.fill(whole, kBackground);
        (void)viewer.wait_for({whole}, kBackground, 5s);
      }

      // A square sweeping the screen without pause: the frames the viewer
      // presents per second (its present stage's passes) against the host's
      // repaints.
      if (problem.empty()) {
        const std::uint64_t before = presented();
        const Clock::time_point start = Clock::now();
        int paints = 0;
        int x = 0;
        constexpr int kSquare = 256;
        while (Clock::now() - start < g_motion_time) {
          host.fill({x, kHeight / 2 - kSquare / 2, kSquare, kSquare}, kBackground);
          x = (x + 24) % (kWidth - kSquare);
          host.fill({x, kHeight / 2 - kSquare / 2, kSquare, kSquare}, kFlip[0]);
          ++paints;
          std::this_thread::sleep_for(4ms);
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        g_motion.push_back(MotionResult{mode, static_cast<double>(presented() - before) / seconds, paints / seconds});
      }
      if (problem.empty() && g_still_seconds > 0) {
        host.fill({0, 0, kWidth, kHeight}, kBackground);
        std::this_thread::sleep_for(4s);  // past the 2 s after which the capture idles
        const double capture_before = threads_cpu_ms("kavlud-vp9-capt");
        const double damage_before = threads_cpu_ms("damage");
        std::this_thread::sleep_for(std::chrono::seconds(g_still_seconds));
        g_still.push_back(StillCpu{mode, (threads_cpu_ms("kavlud-vp9-capt") - capture_before) / g_still_seconds,
                                   (threads_cpu_ms("damage") - damage_before) / g_still_seconds});
      }
      done = true;
    });
    app::testing::pump_until([&] { return done.load(); }, std::chrono::hours(2));
    worker.join();
    EXPECT_TRUE(problem.empty()) << problem;
  }

  void run_mode(const std::string& mode) {
    env->limits.lanes.backoff_base = 20ms;
    // The session start keeps the program's own polls where the fixture
    // shortens them: the viewer's look for the host's accept, the host
    // relay start's key checks and the host's wait for the LAN lane. (The
    // LAN start keeps the fixture's short agreement wait: the bench's viewer
    // takes no part in the parallel transport's agreement, so the host would
    // wait all of it.)
    env->limits.confirmation_poll = sessions::SessionLimits{}.confirmation_poll;
    accept_env->limits.relay_key_pause = acceptance::AcceptanceLimits{}.relay_key_pause;
    accept_env->limits.lan_wait_passes = acceptance::AcceptanceLimits{}.lan_wait_passes;
    accept_env->limits.lan_wait_pause = acceptance::AcceptanceLimits{}.lan_wait_pause;
    app::testing::ShellRun run;
    run.assets = std::make_shared<shell::AssetStore>(app::embedded_assets());
    run.application_id = "com.kavlud.agent.glassbench";
    run.answer_first = [this](shell::CommandCall& c) {
      // The remote-view page's first calls, with their times, for the
      // session start's steps.
      if (c.window == kavlud::kRemoteViewWindow) {
        std::lock_guard lock(page_calls_mutex);
        if (page_calls.size() < 64) page_calls.emplace_back(c.name, Clock::now());
      }
      return context.remote_view && app::dispatch_command(context, c);
    };
    app::testing::run_shell(run, [&](shell::Shell& shell) {
      parts = app::make_remote_view_parts(shell, shell, runtime->executor(), env, app::remote_view_directory_hooks(nullptr, {}));
      app::install_viewer_presentation(parts, *env);
      env->viewer_transport.events = std::shared_ptr<AppEvents>(std::shared_ptr<void>(), &shell);
      context.executor = runtime->executor();
      context.windows = &shell;
      context.events = &shell;
      context.state = env->state;
      context.sessions = env;
      context.remote_view = parts;

      FirstPicture first{mode, {}, {}};
      const std::string id = start_session(mode, first);
      if (id.empty()) return;
      const std::string open = R"({"title":"Host","mode":")" + std::string(mode == "lan" ? "p2p" : "relay") +
                               R"(","peerLabel":"Host","sessionId":")" + id + R"(","targetDeviceId":")" +
                               host_device.id + R"("})";
      auto opened = call("open_remote_view_window", open);
      ASSERT_TRUE(opened) << opened.error();
      first.step("window open answered");
      ASSERT_TRUE(app::testing::pump_until([&] { return shell.is_visible(kavlud::kRemoteViewWindow).value_or(false); }, 20s));
      first.step("window shown");
      // The first picture the window draws (still under the security
      // code's blur).
      const bool painted = app::testing::pump_until([&] { return parts->native.last_paint_ms() != 0; }, 20s);
      if (painted) {
        first.step("window shows it");
        watch->finish(&first);
        {
          std::lock_guard lock(page_calls_mutex);
          if (!page_calls.empty()) first.mark("page's first call", page_calls.front().second);
          for (const auto& [name, at] : page_calls) {
            if (name == "present_remote_view_window") {
              first.mark("page asks to present", at);
              break;
            }
          }
        }
        first.sort();
        g_first_pictures.push_back(std::move(first));
      }
      watch.reset();
      // Only the starts are measured: the session ends while the window
      // that hears its events still exists, and the next start waits until
      // this one's teardown (the window's web process among it) is over, as
      // a user's next session would: 200 ms after it, a LAN start that
      // followed a relay one ran 100-250 ms slower in the window's opening.
      if (g_starts > 0) {
        stop_host();
        app::testing::pump_for(1500ms);
        return;
      }
      // The security code has been shown its time: the picture unblurred.
      auto released = call("set_viewer_sas_visible", R"({"sessionId":")" + id + R"(","visible":false})");
      ASSERT_TRUE(released) << released.error();
      app::testing::pump_for(500ms);
      auto layout = frame_on_screen(shell);
      ASSERT_TRUE(layout) << "the native view lays out no frame";
      trace_paint(parts->video.widget());
      if (g_whole_redraw) {
        GtkWidget* area = parts->video.widget();
        parts->native.set_redraw_action([area] { gtk_widget_queue_draw(area); });
      }
      measure(mode, *layout);
      // No more pictures: what the viewer still has in hand is shown while
      // the window exists.
      stop_host();
      app::testing::pump_for(500ms);
    });
  }

  std::shared_ptr<HostDisplayChain> chain;
  std::unique_ptr<StartWatch> watch;
  TaskHandle viewer_device_events;
  std::mutex page_calls_mutex;
  std::vector<std::pair<std::string, Clock::time_point>> page_calls;  // guarded by page_calls_mutex
  std::shared_ptr<app::RemoteViewParts> parts;
  app::DispatchContext context;
};

TEST_F(GlassToGlass, Relay) { run_mode("relay"); }
TEST_F(GlassToGlass, Lan) { run_mode("lan"); }

// From the host's Accept to the first picture in the viewer's window, per
// lane: every start's total, then each step's end as the p50 over the
// starts, and the step's share of the p50 total (from the end of the step
// before it, in the order of those p50 ends).
void print_first_pictures() {
  std::vector<std::string> modes;
  for (const FirstPicture& f : g_first_pictures) {
    if (std::find(modes.begin(), modes.end(), f.mode) == modes.end()) modes.push_back(f.mode);
  }
  for (const std::string& mode : modes) {
    std::vector<double> totals;
    std::vector<std::string> names;
    std::map<std::string, std::vector<double>> ends;
    for (const FirstPicture& f : g_first_pictures) {
      if (f.mode != mode || f.steps.empty()) continue;
      totals.push_back(f.steps.back().second);
      for (const auto& [name, at] : f.steps) {
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
        ends[name].push_back(at);
      }
    }
    if (totals.empty()) continue;
    const double total = percentile(totals, 0.5);
    std::printf("\n%-6s accept to first picture: p50 %.0f ms over %zu starts (min %.0f, max %.0f); each start:", mode.c_str(),
                total, totals.size(), percentile(totals, 0), percentile(totals, 1));
    for (double t : totals) std::printf(" %.0f", t);
    std::printf("\n");
    std::vector<std::pair<double, std::string>> order;
    for (const std::string& name : names) order.emplace_back(percentile(ends[name], 0.5), name);
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    double previous = 0;
    for (const auto& [at, name] : order) {
      std::printf("  %-26s at %8.1f ms  step %8.1f ms  %3.0f%%  (%zu starts)\n", name.c_str(), at, at - previous,
                  total > 0 ? 100 * (at - previous) / total : 0.0, ends[name].size());
      previous = at;
    }
  }
}

void print_table() {
  std::printf("\nglass to glass at %dx%d, %u cores online, host X server %s\n", kWidth, kHeight,
              static_cast<unsigned>(::sysconf(_SC_NPROCESSORS_ONLN)),
              g_no_damage ? "without DAMAGE (the capture's ticks alone)" : "with DAMAGE");
  if (g_starts > 0) {
    print_first_pictures();
    return;
  }
  std::printf("video widget redraws: %s\n", g_whole_redraw ? "all of it each time" : "the changed areas");
  std::printf("%-6s %-20s %8s %8s %8s %6s %10s %10s\n", "lane", "change", "p50 ms", "p99 ms", "changes", "missed",
              "wait p50", "wait mean");
  for (const CaseResult& c : g_cases) {
    double wait_sum = 0;
    for (double w : c.wait_ms) wait_sum += w;
    std::printf("%-6s %-20s %8.1f %8.1f %8zu %6d %10.1f %10.1f\n", c.mode.c_str(), c.name.c_str(),
                percentile(c.ms, 0.5), percentile(c.ms, 0.99), c.ms.size(), c.missed, percentile(c.wait_ms, 0.5),
                c.wait_ms.empty() ? 0.0 : wait_sum / static_cast<double>(c.wait_ms.size()));
  }
  for (const MotionResult& m : g_motion) {
    std::printf("%-6s moving square: viewer presents %.1f frames/s (host repaints %.0f/s)\n", m.mode.c_str(), m.fps,
                m.painted_fps);
  }
  for (const StillCpu& still : g_still) {
    std::printf("%-6s still screen: capture thread %.2f ms CPU/s, damage thread %.2f ms CPU/s\n", still.mode.c_str(),
                still.capture_ms_per_s, still.damage_ms_per_s);
  }
  print_first_pictures();
  std::printf("\nthe viewer window's paint per change, p50 ms: host paint -> video draw starts -> window paint ends -> "
              "pixels seen; paint phases of the window (all, p50 / p90 ms)\n");
  for (const PaintSplit& s : g_splits) {
    std::printf("%-6s %-20s %8.1f %8.1f %8.1f   %5zu %6.1f %6.1f  (%zu changes split)\n", s.mode.c_str(), s.name.c_str(),
                percentile(s.to_draw, 0.5), percentile(s.draw_to_end, 0.5), percentile(s.end_to_seen, 0.5),
                s.phases.size(), percentile(s.phases, 0.5), percentile(s.phases, 0.9), s.to_draw.size());
  }
  // Each change on its time line: every step's p50 and p99, and the mean
  // of each step over the slowest twentieth of the changes (the tail).
  std::printf("\neach change's time line, ms: p50 / p99 of every step, and its mean over the slowest 5%% of changes\n");
  std::printf("%-27s %6s", "case", "placed");
  for (const char* step : kTimelineSteps) std::printf(" %14s", step);
  std::printf("\n");
  for (const Timeline& t : g_timelines) {
    if (t.changes.empty()) continue;
    std::printf("%-27s %6zu", (t.mode + ", " + t.name).c_str(), t.changes.size());
    for (std::size_t i = 0; i < kTimelineSteps.size(); ++i) {
      std::vector<double> v;
      for (const auto& c : t.changes) v.push_back(c[i]);
      std::printf(" %6.1f / %5.1f", percentile(v, 0.5), percentile(v, 0.99));
    }
    const double cut = percentile(t.totals, 0.95);
    std::array<double, kTimelineSteps.size()> tail{};
    int slow = 0;
    std::string which;
    for (std::size_t k = 0; k < t.changes.size(); ++k) {
      if (t.totals[k] < cut) continue;
      ++slow;
      which += " " + std::to_string(t.numbers[k]);
      for (std::size_t i = 0; i < tail.size(); ++i) tail[i] += t.changes[k][i];
    }
    std::printf("\n%-27s %6d", "  slowest 5%", slow);
    for (double m : tail) std::printf(" %14.1f", slow > 0 ? m / slow : 0.0);
    std::printf("   changes%s\n", which.c_str());
  }
  // Per change: each stage's time over the case divided by its changes
  // (idle passes of the capture loop included), and its share of the sum.
  std::printf("\nstage shares from the agents' own stage clocks: ms per change and share of their sum\n");
  std::printf("%-30s", "case");
  for (std::size_t s = 0; s < metrics::kStageCount; ++s) std::printf(" %11s", metrics::stage_name(static_cast<metrics::Stage>(s)));
  std::printf("\n");
  for (const StageShare& share : g_stages) {
    double sum = 0;
    for (const auto& s : share.stages) sum += static_cast<double>(s.total_ns);
    std::printf("%-30s", share.mode.c_str());
    for (const auto& s : share.stages) {
      const double per_change = static_cast<double>(s.total_ns) / 1e6 / std::max(1, share.changes);
      std::printf(" %6.2f %3.0f%%", per_change, sum > 0 ? 100 * static_cast<double>(s.total_ns) / sum : 0.0);
    }
    std::printf("\n");
  }
  std::printf("\nper pass: mean ms (passes)\n");
  for (const StageShare& share : g_stages) {
    std::printf("%-30s", share.mode.c_str());
    for (const auto& s : share.stages) std::printf(" %5.2f(%5" PRIu64 ")", s.mean_ms(), s.count);
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // WebKit wants a session bus: a private one when none is set.
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr && std::getenv("KAVLUD_BENCH_BUS") == nullptr) {
    ::setenv("KAVLUD_BENCH_BUS", "1", 1);
    std::vector<char*> args{const_cast<char*>("dbus-run-session"), const_cast<char*>("--")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp("dbus-run-session", args.data());
    std::perror("dbus-run-session");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") {
      g_changes = 20;
      g_motion_time = 2000ms;
    } else if (arg == "--whole-redraw") {
      g_whole_redraw = true;
    } else if (arg == "--changes" && i + 1 < argc) {
      g_changes = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--no-damage") {
      g_no_damage = true;
    } else if (arg == "--still" && i + 1 < argc) {
      g_still_seconds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--starts" && i + 1 < argc) {
      g_starts = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--quick] [--changes N] [--whole-redraw] [--no-damage] [--still S] [--starts N]\n",
                   argv[0]);
      return 2;
    }
  }
  auto host = x11_capture::testing::XvfbServer::start(
      kWidth, kHeight, 24, g_no_damage ? std::vector<std::string>{"-extension", "DAMAGE"} : std::vector<std::string>{});
  auto viewer = x11_capture::testing::XvfbServer::start(kWidth, kHeight);
  if (!host || !viewer) {
    std::fprintf(stderr, "Xvfb: %s\n", (!host ? host.error() : viewer.error()).c_str());
    return 1;
  }
  g_host_display = std::move(*host);
  g_viewer_display = std::move(*viewer);
  platform::store_platform_profile(platform::linux_platform_profile(nullptr));
  // Each start is a fresh pair of agents: the lanes take turns.
  if (g_starts > 0) GTEST_FLAG_SET(repeat, g_starts);
  const int failed = RUN_ALL_TESTS();
  print_table();
  g_viewer_display.reset();
  g_host_display.reset();
  return failed;
}
