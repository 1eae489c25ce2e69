// The first minutes with the agents as a user meets them: the main window
// from the moment it maps, the language list, a mistyped ID, the security
// code and the button beside it, the status words while the code shows, the
// remote-view window's title in a first and a second session, and a host
// that is told to quit (a logout, a shutdown) in the middle of a session.
// Screenshots of each step are kept under test-artefacts/e2e/<test>/.

#include "ends.hpp"
#include "session_fixture.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

namespace kavlud::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

long ms_between(Clock::time_point from, Clock::time_point to) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// The main window as it shows from its map on: a look every 50 ms, in a
// thread of its own, keeping each picture of the window that differs from
// the one before (at most `kMaxFrames`), until stopped.
class StartWatch {
 public:
  struct Frame {
    Clock::time_point at;
    Image window;
  };
  static constexpr std::size_t kMaxFrames = 400;

  explicit StartWatch(Desk& desk) : thread_([this, &desk] {
      while (!stop_) {
        const auto main = desk.window_titled(kMainWindowTitle);
        const auto now = Clock::now();
        if (main && main->visible && main->area.width > 200 && main->area.height > 200) {
          Image window = desk.screenshot().crop(main->area);
          std::lock_guard lock(mutex_);
          if (!mapped_) mapped_ = now;
          if (frames_.size() < kMaxFrames && (frames_.empty() || frames_.back().window.rgb != window.rgb))
            frames_.push_back({now, std::move(window)});
        }
        std::this_thread::sleep_for(50ms);
      }
    }) {}
  StartWatch(const StartWatch&) = delete;
  StartWatch& operator=(const StartWatch&) = delete;
  ~StartWatch() { stop(); }

  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Once stopped: when the window first showed mapped, and what it showed.
  [[nodiscard]] std::optional<Clock::time_point> mapped() const { return mapped_; }
  [[nodiscard]] const std::vector<Frame>& frames() const { return frames_; }

 private:
  std::atomic<bool> stop_ = false;
  std::mutex mutex_;
  std::optional<Clock::time_point> mapped_;
  std::vector<Frame> frames_;
  std::thread thread_;
};

// Whether a picture of the window holds anything but one colour.
bool painted(const Image& window) {
  if (!window.valid()) return false;
  return !window.bounds_unlike(window.at(window.width / 2, window.height / 2), 12).empty();
}

// The nine digits of the device's ID in a picture of the main window, or "".
std::string id_in(const Image& window, const fs::path& scratch) {
  for (int scale : {2, 3}) {
    const auto words = read_words(window, Rect{0, 0, window.width, window.height}, scratch, scale);
    const auto label = find_phrase(words, "Your ID");
    if (!label) continue;
    const std::string id = digits_below(words, *label);
    if (id.size() == 9) return id;
  }
  return "";
}

// Item by item, the first minutes of one agent: the window paints at once,
// and the time from its map to the first ID on it is measured; the language
// list names Thai in Thai script; a mistyped ID is answered with a sentence
// that says what is wrong.
TEST_F(EndToEnd, TheWindowPaintsAtOnceTheLanguagesReadAndAWrongIdIsNamed) {
  StartWatch watch(*host_);
  const Clock::time_point started = Clock::now();
  const Shown host = start_agent(*host_, host_agent_);
  watch.stop();
  ASSERT_EQ(host.id.size(), 9U);
  ASSERT_TRUE(watch.mapped()) << "the main window was never seen mapped";
  const auto& frames = watch.frames();
  ASSERT_FALSE(frames.empty());

  // The first picture with anything on it, and the first with the ID (the
  // ID stays once shown: a binary search over the pictures).
  std::size_t first_paint = frames.size();
  for (std::size_t i = 0; i < frames.size() && first_paint == frames.size(); ++i)
    if (painted(frames[i].window)) first_paint = i;
  ASSERT_LT(first_paint, frames.size()) << "the main window never painted anything";
  const fs::path scratch = host_->dir() / ".ocr-start";
  // The ID shows from picture `high` on (none: frames.size()).
  std::size_t high = frames.size();
  if (id_in(frames.back().window, scratch) == host.id) {
    std::size_t low = first_paint;
    high = frames.size() - 1;
    while (low < high) {
      const std::size_t middle = (low + high) / 2;
      if (id_in(frames[middle].window, scratch) == host.id) {
        high = middle;
      } else {
        low = middle + 1;
      }
    }
  }
  const long map_ms = ms_between(started, *watch.mapped());
  const long paint_ms = ms_between(*watch.mapped(), frames[first_paint].at);
  const long id_ms = high < frames.size() ? ms_between(*watch.mapped(), frames[high].at) : -1;
  frames.front().window.save_png(artefacts_ / "host-start-at-map.png");
  frames[first_paint].window.save_png(artefacts_ / "host-start-first-paint.png");
  if (high < frames.size()) frames[high].window.save_png(artefacts_ / "host-start-first-id.png");
  std::ofstream(artefacts_ / "start-times.txt") << "start to map: " << map_ms << " ms\nmap to first paint: " << paint_ms
                                                 << " ms\nmap to first ID: " << id_ms << " ms\npictures: "
                                                 << frames.size() << "\n";
  RecordProperty("map_to_first_paint_ms", static_cast<int>(paint_ms));
  RecordProperty("map_to_first_id_ms", static_cast<int>(id_ms));
  std::cout << "main window: mapped " << map_ms << " ms after the start; first paint " << paint_ms
            << " ms and first ID " << id_ms << " ms after the map (" << frames.size() << " pictures)\n";
  // What the window paints first is the starting screen, which names the
  // program, and it paints it with the map, seconds before the page.
  EXPECT_LE(paint_ms, 1500) << "the main window stayed blank after its map";
  const auto first_words = read_words(frames[first_paint].window,
                                      Rect{0, 0, frames[first_paint].window.width, frames[first_paint].window.height},
                                      scratch);
  EXPECT_TRUE(find_word(first_words, "Kavlud")) << "the first picture is not the starting screen: "
                                                 << describe(first_words);
  EXPECT_GE(id_ms, paint_ms);

  // The language choice's native list, opened as a user opens it: every
  // language reads in its own script, Thai too (a system font draws the
  // list, not the page's fonts).
  const auto language = host_->wait_for_word("English", 10s, host.window);
  ASSERT_TRUE(language) << "no language choice in the header: " << describe(host_->read(host.window));
  host_->click(language->box.centre_x(), language->box.centre_y());
  // The list's rows: "Bahasa Melayu" above "Bahasa Indonesia" (tesseract
  // reads their second words steadily), and Thai's row below them.
  std::optional<Word> melayu, indonesia;
  const bool listed = wait_until(
      [&] {
        const auto words = host_->read();
        melayu = find_word(words, "Melayu");
        indonesia = find_word(words, "Indonesia");
        return melayu && indonesia && indonesia->box.y > melayu->box.y;
      },
      10s, 300ms);
  const Image list = host_->snapshot("language-list");
  ASSERT_TRUE(listed) << "the language list did not open: " << describe(host_->read());
  // Thai's name is drawn in its row, left-aligned with the others.
  const int row = indonesia->box.y - melayu->box.y;
  const Rect thai{indonesia->box.x - 60, indonesia->box.y + row - 4, 60, row};
  list.crop(thai).save_png(artefacts_ / "host-language-thai-row.png");
  EXPECT_FALSE(list.crop(thai).bounds_unlike(list.at(thai.x + thai.width - 2, thai.y + 1), 60).empty())
      << "nothing is drawn in the Thai row of the language list";
  host_->tap("Escape");
  ASSERT_TRUE(wait_until([&] { return !find_word(host_->read(), "Melayu"); }, 5s, 300ms))
      << "the language list did not close on Escape";

  // An ID that no device has: the page says so in a sentence of its own.
  const auto remote_label = find_phrase(host_->read(host.window), "Remote ID");
  ASSERT_TRUE(remote_label);
  const auto placeholder = id_placeholder(host_->read(host.window), *remote_label);
  ASSERT_TRUE(placeholder) << describe(host_->read(host.window));
  host_->click(placeholder->box.centre_x(), placeholder->box.centre_y());
  host_->type("000000001");
  const auto connect = host_->wait_for_word("Connect", 10s, Rect{host.window.x, placeholder->box.y + 10,
                                                                  host.window.width, 120});
  ASSERT_TRUE(connect) << describe(host_->read(host.window));
  // The notice shows under the connect row until the next update of the
  // device's view clears it, maybe for a moment only: its tinted background
  // is what the watch's focus looks for.
  const Rect right{host.window.x + host.window.width / 2, host.window.y, host.window.width / 2, host.window.height};
  const auto tinted = [right](const Image& shot) {
    constexpr Rgb kNoticeBackground{247, 238, 234};
    int count = 0;
    for (int y = right.y; y < std::min(right.y + right.height, shot.height); y += 2)
      for (int x = right.x; x < std::min(right.x + right.width, shot.width); x += 2)
        if (near(shot.at(x, y), kNoticeBackground, 4)) ++count;
    return count >= 400;
  };
  ScreenWatch notice(
      *host_, right, 30s, "wrong-id",
      [](const std::vector<Word>& words) {
        if (find_phrase(words, "No computer was found")) return std::string("named");
        if (find_phrase(words, "could not be completed")) return std::string("generic");
        return std::string();
      },
      {.focus = [&](const Image& shot) { return tinted(shot) ? std::optional(right) : std::nullopt; }, .every = 20ms});
  host_->click(connect->box.centre_x(), connect->box.centre_y());
  EXPECT_EQ(notice.found(), "named") << "a mistyped ID is not answered with its sentence: "
                                     << describe(host_->read(host.window)) << "\nthe service received:\n"
                                     << service_.request_lines();
}

// The host's "End session" button: where its label is on `words`.
std::optional<Word> end_button(const std::vector<Word>& words) { return find_phrase(words, "End session"); }

// Two sessions of the same agents and a host told to quit during the second:
// the code shows without moving the host's button and with status words
// that match it, the remote-view window's title names the transport both
// times, and SIGTERM quits the host as its tray's quit does.
TEST_F(EndToEnd, TwoSessionsWithTheirCodeAndTitlesThenTheHostIsToldToQuit) {
  const fs::path events = artefacts_ / "host-client-events.jsonl";
  Program client({KAVLUD_E2E_TEST_CLIENT, events.string()}, {{"DISPLAY", host_->display_name()}},
                 artefacts_ / "host-client.log");
  ASSERT_TRUE(wait_until([&] { return latest_phase(client_events(events)) >= 0; }, 10s)) << client.log_text();
  const Shown host = start_agent(*host_, host_agent_);
  const Shown viewer = start_agent(*viewer_, viewer_agent_);
  ASSERT_EQ(host.id.size(), 9U);
  ASSERT_EQ(viewer.id.size(), 9U);
  const auto main_window = [](Desk& desk, const Rect& at_start) {
    const auto placed = desk.window_titled(kMainWindowTitle);
    return placed && placed->visible ? placed->area : at_start;
  };

  // While the code shows on both: the host's End session, its badge and
  // footer; the viewer's sheet. Each watch keeps the screen it read the code
  // in, and the rest of the window is read there.
  struct Seen {
    std::string code;
    std::optional<Word> end;
    std::vector<Word> words;
  };
  std::unique_ptr<ScreenWatch> host_watch, viewer_watch;
  ASSERT_TRUE(type_id_and_connect(host, viewer));
  const bool accepted = accept_on_host(host, [&] {
    host_watch = watch_code(*host_, host.window);
    viewer_watch = watch_code(*viewer_, viewer.window);
  });
  ASSERT_TRUE(accepted);
  const std::string host_code = host_watch->found();
  const std::string viewer_code = viewer_watch->found();
  ASSERT_EQ(host_code.size(), 4U) << "no code on the host: " << describe(host_->read(host.window));
  ASSERT_EQ(viewer_code.size(), 4U) << "no code on the viewer: " << describe(viewer_->read(viewer.window));
  EXPECT_EQ(host_code, viewer_code);
  // The window on the kept shot, at each scale a watch reads at, until its
  // code (and, on the host, End session) is read in it.
  const auto seen_in = [](Desk& desk, const Image& shot, const Rect& window, bool with_end) {
    Seen seen;
    for (const int scale : {2, 3}) {
      seen.words = desk.read(shot, window, scale);
      seen.code = code_in(seen.words);
      seen.end = end_button(seen.words);
      if (!seen.code.empty() && (seen.end || !with_end)) break;
    }
    return seen;
  };
  const Seen host_seen = seen_in(*host_, host_watch->shot(), host.window, true);
  const Seen viewer_seen = seen_in(*viewer_, viewer_watch->shot(), viewer.window, false);
  ASSERT_TRUE(host_seen.end) << "no End session on the host while the code showed: " << describe(host_seen.words);

  // The words while the code shows say what the user is doing: comparing a
  // code, not waiting for a connection or signaling.
  for (const auto& [side, words] : {std::pair{"host", host_seen.words}, std::pair{"viewer", viewer_seen.words}}) {
    EXPECT_FALSE(find_word(words, "Signaling")) << side << " says Signaling while it shows the code: " << describe(words);
    EXPECT_FALSE(find_word(words, "Connecting")) << side << " says Connecting while it shows the code: "
                                                 << describe(words);
  }
  EXPECT_TRUE(find_word(host_seen.words, "verifying")) << "the host's badge does not say the code is being compared: "
                                                       << describe(host_seen.words);
  // The footer's word is the device's link to the service, up all along.
  EXPECT_TRUE(find_word(host_seen.words, "Ready")) << describe(host_seen.words);

  // The code panel closes by itself; the button stays where it was.
  std::vector<Word> after;
  const bool closed = wait_until(
      [&] {
        after = host_->read(main_window(*host_, host.window));
        return !code_label(after) && end_button(after).has_value();
      },
      30s, 500ms);
  host_->snapshot("code-closed");
  ASSERT_TRUE(closed) << "the host's code panel did not close: " << describe(after);
  const auto end_after = end_button(after);
  EXPECT_NEAR(end_after->box.x, host_seen.end->box.x, 4) << "End session moved sideways when the code closed";
  EXPECT_NEAR(end_after->box.y, host_seen.end->box.y, 4) << "End session moved when the code closed (from y "
                                                         << host_seen.end->box.y << " to " << end_after->box.y << ")";

  // The remote-view window's title names the transport, "Remote desktop ·
  // Relay" (the service's relay carries these sessions), from the first
  // title that says more than "Remote desktop" on: while the code shows too.
  const auto titled_with_transport = [&](const std::string& which) {
    std::string title;
    wait_until(
        [&] {
          for (const ShownWindow& w : viewer_->windows())
            if (w.visible && w.title.starts_with("Remote desktop")) title = w.title;
          return title.find("\u00b7") != std::string::npos;
        },
        30s, 100ms);
    viewer_->snapshot(which + "-remote-view");
    const bool named =
        title.starts_with("Remote desktop \u00b7 Relay") || title.starts_with("Remote desktop \u00b7 Direct");
    return named ? ::testing::AssertionSuccess()
                 : ::testing::AssertionFailure() << which << " session: the remote view is titled \"" << title << "\"";
  };
  EXPECT_TRUE(titled_with_transport("first"));

  // The viewer ends the first session; both sides are idle again.
  const auto disconnect = viewer_->wait_for_word("Disconnect", 20s);
  ASSERT_TRUE(disconnect) << "no Disconnect in the remote view: " << describe(viewer_->read());
  viewer_->click(disconnect->box.centre_x(), disconnect->box.centre_y());
  const auto idle = [&] {
    const auto host_words = host_->read(main_window(*host_, host.window));
    const auto main = viewer_->window_titled(kMainWindowTitle);
    return find_phrase(host_words, "Your ID") && !end_button(host_words) && main && main->visible &&
           find_phrase(viewer_->read(main->area), "Remote ID");
  };
  ASSERT_TRUE(wait_until(idle, 30s, 500ms)) << "not idle after the viewer's Disconnect";

  // The second session: its title names the transport too.
  ASSERT_TRUE(connect_again(host, Shown{main_window(*viewer_, viewer.window), viewer.id, viewer.password}));
  ASSERT_TRUE(accept_on_host(host));
  EXPECT_TRUE(titled_with_transport("second"));
  EXPECT_TRUE(picture_goes_on(*viewer_, events, latest_phase(client_events(events)) - 2, 60s))
      << why_no_picture(*viewer_, viewer_->screenshot());
  const auto active_session = [&] {
    const auto sessions = service_.get("/__test/sessions");
    return sessions.is_array() && std::any_of(sessions.begin(), sessions.end(), [](const auto& session) {
             return session.value("status", "") == "active";
           });
  };
  ASSERT_TRUE(wait_until(active_session, 20s)) << service_.get("/__test/sessions").dump();
  std::string second_id;
  for (const auto& session : service_.get("/__test/sessions"))
    if (session.value("status", "") == "active") second_id = session.value("id", "");

  // The host is told to quit, as a logout or a shutdown tells it: it ends
  // the session with its hang-up and exits 0; the viewer is back home with
  // the end's words, and the service holds the session as ended.
  const pid_t host_pid = process_in_group(host_agent_->program().pid(), KAVLUD_E2E_AGENT);
  ASSERT_GT(host_pid, 0);
  const Clock::time_point signalled = Clock::now();
  ASSERT_EQ(::kill(host_pid, SIGTERM), 0);
  const auto status = host_agent_->program().wait(15s);
  const long quit_ms = ms_between(signalled, Clock::now());
  std::cout << "host quit " << quit_ms << " ms after SIGTERM\n";
  EXPECT_EQ(status, std::optional<int>(0)) << "the host did not quit cleanly on SIGTERM:\n"
                                           << host_agent_->program().log_text();
  EXPECT_NE(host_agent_->program().log_text().find("quit signal received"), std::string::npos);
  const bool ended = wait_until(
      [&] {
        const auto sessions = service_.get("/__test/sessions");
        return sessions.is_array() && !sessions.empty() &&
               std::all_of(sessions.begin(), sessions.end(), [](const auto& session) {
                 const std::string s = session.value("status", "");
                 return s == "ended" || s == "failed" || s == "rejected" || s == "cancelled";
               });
      },
      20s, 500ms);
  EXPECT_TRUE(ended) << "the service holds an open session after the host quit: "
                     << service_.get("/__test/sessions").dump();
  // The end as the host's user ending it leaves it, with the session's
  // traffic report.
  EXPECT_NE(service_.request_lines().find("/api/sessions/" + second_id + "/traffic"), std::string::npos)
      << "no traffic report of the session; the service received:\n" << service_.request_lines();
  bool viewer_idle = false;
  wait_until(
      [&] {
        const auto main = viewer_->window_titled(kMainWindowTitle);
        viewer_idle = main && main->visible && !find_word(viewer_->read(), "Disconnect") &&
                      find_phrase(viewer_->read(main->area), "Remote ID");
        return viewer_idle;
      },
      30s, 500ms);
  viewer_->snapshot("after-host-quit");
  EXPECT_TRUE(viewer_idle) << "the viewer is not back home after the host quit: " << describe(viewer_->read());
}

}  // namespace
}  // namespace kavlud::e2e
