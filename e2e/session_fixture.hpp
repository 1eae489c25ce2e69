#pragma once
// The fixture the whole-program session tests share: a test service, the
// host's and the viewer's desks and their agents, the steps a user takes to
// start a session, and what the viewer's screen and the host's test client
// show of it.

#include "harness.hpp"
#include "pattern.hpp"

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kavlud::e2e {

namespace fs = std::filesystem;

inline constexpr int kScreenWidth = 1280;
inline constexpr int kScreenHeight = 800;

inline std::string only_digits(const std::string& text) {
  std::string out;
  for (const char c : text)
    if (c >= '0' && c <= '9') out += c;
  return out;
}

// What the main window shows of the device: its ID and one-time password.
struct Shown {
  Rect window;
  std::string id;
  std::string password;
};

// How a screen watch (EndToEnd::ScreenWatch) looks.
struct WatchOptions {
  // The part of a shot to read, told from its pixels alone (cheap: every
  // shot is tested); nothing when the shot does not show what is wanted.
  // None: every shot is read in all of the watched area.
  std::function<std::optional<Rect>(const Image&)> focus;
  // Shots the focus finds nothing in are read in all of the area too, after
  // those it found its part in (in case it misses what the look would find;
  // slow).
  bool whole_area_too = false;
  // How often a screenshot is taken.
  std::chrono::milliseconds every = 100ms;
};

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    artefacts_ = fs::path(KAVLUD_E2E_ARTEFACTS) / test->name();
    fs::remove_all(artefacts_);
    fs::create_directories(artefacts_);
    auto started = Service::start(artefacts_);
    ASSERT_TRUE(started) << started.error();
    service_ = std::move(*started);
    auto host = Desk::open("host", kScreenWidth, kScreenHeight, artefacts_);
    ASSERT_TRUE(host) << host.error();
    host_ = std::move(*host);
    auto viewer = Desk::open("viewer", kScreenWidth, kScreenHeight, artefacts_);
    ASSERT_TRUE(viewer) << viewer.error();
    viewer_ = std::move(*viewer);
  }

  void TearDown() override {
    // Agents first, then the service they talk to; the desks go last.
    host_agent_.reset();
    viewer_agent_.reset();
    if (service_.program) service_.program->stop();
  }

  // Step 1 on one desk: the agent starts from the run command and its main
  // window shows the device's ID and one-time password, the ones it saved.
  Shown start_agent(Desk& desk, std::unique_ptr<Agent>& agent, const std::map<std::string, std::string>& env = {}) {
    agent = std::make_unique<Agent>(desk, service_, std::vector<std::string>{}, env);
    Shown shown;
    const auto window = agent->wait_for_window(60s);
    EXPECT_TRUE(window) << desk.name() << ": no window; the agent's output:\n" << agent->program().log_text();
    if (!window) return shown;
    shown.window = *window;
    std::vector<Word> words;
    int attempt = 0;
    const bool read = wait_until(
        [&] {
          // Every other look reads the window larger: a digit misread at
          // one size reads right at the other.
          words = desk.read(shown.window, ++attempt % 2 == 0 ? 3 : 2);
          const auto id_label = find_phrase(words, "Your ID");
          const auto password_label = find_phrase(words, "One-time password");
          if (!id_label || !password_label) return false;
          shown.id = digits_below(words, *id_label);
          shown.password = digits_below(words, *password_label);
          return shown.id.size() == 9 && shown.password.size() == 6;
        },
        45s, 500ms);
    desk.snapshot("started");
    // The main window alone, as the README shows it.
    desk.screenshot().crop(shown.window).save_png(artefacts_ / (desk.name() + "-main-window.png"));
    EXPECT_TRUE(read) << desk.name() << ": the window shows no ID and password; read: " << describe(words);
    // What the screen shows is what the agent holds.
    const nlohmann::json saved = agent->saved();
    EXPECT_EQ(shown.id, saved.value(nlohmann::json::json_pointer("/device/kavlud_id"), std::string())) << desk.name();
    EXPECT_EQ(shown.password, saved.value("pairing_code", std::string())) << desk.name();
    return shown;
  }

  // The code under "Security code" in `area`, once one shows.
  // The "Security code" label. Tesseract reads its small grey first word
  // misspelt now and then ("Secunty"); its "code" comes out right, so a
  // "code" just after a word starting "Sec" on the same line counts too.
  // The code is centred under the label and wider than it: the label's box
  // is widened to the left by its first word's width.
  static std::optional<Word> code_label(const std::vector<Word>& words) {
    const auto lower = [](std::string text) {
      for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return text;
    };
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
      if (lower(words[i].text).starts_with("sec") && lower(words[i + 1].text) == "code" &&
          std::abs(words[i].box.centre_y() - words[i + 1].box.centre_y()) <= 10) {
        Word label = words[i];
        label.box.x -= label.box.width;
        return label;
      }
    }
    return std::nullopt;
  }

  // Watches `area` of one desk from now on, until `look` finds what it wants
  // in the words there: what the window shows for a few seconds only (the
  // code on both desks at once, a notice) cannot be missed while the test
  // waits on something else, nor while a busy machine reads slowly. One
  // thread takes a screenshot every so often and keeps the newest whose part
  // to read differs from the one kept before; a reader reads the kept shot
  // and, while that fails, reads it again in other ways (other scales, then
  // all of `area`), also once it is gone from the screen and after `limit`
  // has stopped the taking. Where the focus finds its part in a shot, that
  // part is read alone, which is fast; shots it finds nothing in are read
  // whole by a reader of their own (with whole_area_too), at a low priority,
  // so that they hold up neither the programs nor the other reader. The
  // screen as it was when found is kept (<desk>-NN-<step>.png, and shot()).
  class ScreenWatch {
   public:
    using Look = std::function<std::string(const std::vector<Word>&)>;
    using Options = WatchOptions;

    ScreenWatch(Desk& desk, const Rect& area, std::chrono::milliseconds limit, std::string step, Look look,
                Options options = {})
        : desk_(desk), area_(area), step_(std::move(step)), look_(std::move(look)), options_(std::move(options)),
          taker_([this, limit] { take(limit); }),
          reader_([this] { read(focused_, false); }),
          whole_reader_([this] {
            if (options_.focus && options_.whole_area_too) read(other_, true);
          }) {}
    ScreenWatch(const ScreenWatch&) = delete;
    ScreenWatch& operator=(const ScreenWatch&) = delete;
    ~ScreenWatch() {
      {
        std::lock_guard lock(mutex_);
        stop_ = true;
      }
      changed_.notify_all();
      join();
    }
    // What was found, once the watch has ended (empty when nothing was).
    std::string found() {
      join();
      return found_;
    }
    // The screenshot it was found in (empty when nothing was).
    const Image& shot() {
      join();
      return shot_ ? *shot_ : empty_;
    }

   private:
    // One way to read a shot: which part of it, at which scale.
    struct Way {
      Rect part;
      int scale = 2;
    };
    // A kept shot and the ways to read it, in order, with how many were tried.
    struct Kept {
      std::shared_ptr<const Image> shot;
      std::vector<std::uint8_t> pixels;  // of its part, to tell a new shot from it
      std::vector<Way> ways;
      std::size_t tried = 0;
      std::chrono::steady_clock::time_point taken = std::chrono::steady_clock::now();
    };

    void join() {
      for (std::thread* thread : {&reader_, &whole_reader_, &taker_})
        if (thread->joinable()) thread->join();
    }

    // Its part alone at three scales, then all of the area at two.
    std::vector<Way> ways_to_read(const Rect& part) const {
      std::vector<Way> ways;
      if (!(part == area_))
        for (const int scale : {3, 2, 4}) ways.push_back({part, scale});
      for (const int scale : {2, 3}) ways.push_back({area_, scale});
      return ways;
    }
    static bool untried(const std::optional<Kept>& kept) { return kept && kept->tried < kept->ways.size(); }

    void take(std::chrono::milliseconds limit) {
      const auto until = std::chrono::steady_clock::now() + limit;
      std::unique_lock lock(mutex_);
      while (!stop_ && std::chrono::steady_clock::now() < until) {
        lock.unlock();
        auto shot = std::make_shared<const Image>(desk_.screenshot());
        const std::optional<Rect> focused = options_.focus ? options_.focus(*shot) : std::optional<Rect>(area_);
        const bool whole = !focused && options_.focus && options_.whole_area_too;
        std::vector<std::uint8_t> pixels;
        if (focused || whole) pixels = shot->crop(focused.value_or(area_)).rgb;
        lock.lock();
        std::optional<Kept>& slot = focused ? focused_ : other_;
        // The same pixels read the same way read the same: only a shot that
        // differs is kept in place of the last.
        if ((focused || whole) && (!slot || slot->pixels != pixels)) {
          slot = Kept{std::move(shot), std::move(pixels), ways_to_read(focused.value_or(area_))};
          changed_.notify_all();
        }
        changed_.wait_for(lock, options_.every, [this] { return stop_; });
      }
      taking_ = false;
      changed_.notify_all();
    }

    // Reads what `slot` keeps until the look finds what it wants there, the
    // watch stops, or the taking is over and every way was tried.
    void read(std::optional<Kept>& slot, bool yielding) {
      std::unique_lock lock(mutex_);
      for (;;) {
        changed_.wait(lock, [&] { return stop_ || untried(slot) || !taking_; });
        if (stop_ || !untried(slot)) return;
        const std::shared_ptr<const Image> shot = slot->shot;
        const Way way = slot->ways[slot->tried++];
        const std::size_t tried = slot->tried;
        const auto taken = slot->taken;
        lock.unlock();
        std::string found = look_(desk_.read(*shot, way.part, way.scale, yielding));
        lock.lock();
        if (found.empty()) continue;
        if (stop_) return;  // the other reader found it first, or the watch was ended
        found_ = std::move(found);
        shot_ = shot;
        stop_ = true;  // the taker and the other reader are done too
        changed_.notify_all();
        lock.unlock();
        desk_.keep(*shot, step_);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - taken);
        std::cout << desk_.name() << " " << step_ << ": read " << ms.count() << " ms after its shot was taken, the "
                  << tried << ". way (" << way.part.width << "x" << way.part.height << " at " << way.scale << ")\n";
        return;
      }
    }

    Desk& desk_;
    const Rect area_;
    const std::string step_;
    const Look look_;
    const Options options_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Kept> focused_;  // the newest shot the focus found its part in (or any, without a focus)
    std::optional<Kept> other_;    // the newest other one, with whole_area_too
    bool taking_ = true;
    bool stop_ = false;
    std::string found_;
    std::shared_ptr<const Image> shot_;
    const Image empty_;
    // Last, so that they start once the state above exists.
    std::thread taker_;
    std::thread reader_;
    std::thread whole_reader_;
  };

  // Where the security code stands in `area` of a shot, told from its
  // pixels: four glyphs of the accent colour, of one height, side by side on
  // one line (the code's digits); widened to take in the "Security code"
  // label above them, which the look reads too.
  static std::optional<Rect> code_area(const Image& shot, const Rect& area) {
    constexpr Rgb kAccent{0xc6, 0x53, 0x2d};
    std::vector<Rect> glyphs;
    for (const Blob& blob : blobs(shot, area, [](Rgb p) { return near(p, kAccent, 40); })) {
      const Rect& b = blob.box;
      // A digit of the code's size (32 px, bold): not a filled button, not
      // small text.
      if (b.height >= 16 && b.height <= 48 && b.width >= 3 && b.width <= 40 &&
          blob.pixels * 4 <= static_cast<std::size_t>(b.width) * static_cast<std::size_t>(b.height) * 3)
        glyphs.push_back(b);
    }
    std::sort(glyphs.begin(), glyphs.end(), [](const Rect& a, const Rect& b) { return a.x < b.x; });
    for (std::size_t first = 0; first < glyphs.size(); ++first) {
      std::vector<Rect> line{glyphs[first]};
      for (std::size_t i = first + 1; i < glyphs.size(); ++i) {
        const Rect& g = glyphs[i];
        const Rect& last = line.back();
        if (std::abs(g.centre_y() - line.front().centre_y()) > 5) continue;
        if (std::abs(g.height - line.front().height) * 4 > line.front().height) continue;
        if (g.x - (last.x + last.width) > 40) break;
        line.push_back(g);
      }
      if (line.size() != 4) continue;
      int top = line.front().y, bottom = top + line.front().height;
      for (const Rect& g : line) top = std::min(top, g.y), bottom = std::max(bottom, g.y + g.height);
      const int x0 = line.front().x, x1 = line.back().x + line.back().width, height = bottom - top;
      // The label stands about a digit's height above them; the hint below
      // them is left out.
      const Rect wide{x0 - 60, top - 2 * height - 10, x1 - x0 + 120, 3 * height + 20};
      const int left = std::max(wide.x, area.x), up = std::max(wide.y, area.y);
      return Rect{left, up, std::min(wide.x + wide.width, area.x + area.width) - left,
                  std::min(wide.y + wide.height, area.y + area.height) - up};
    }
    return std::nullopt;
  }

  // The four digits under the "Security code" label in `words`.
  static std::string code_in(const std::vector<Word>& words) {
    const auto label = code_label(words);
    std::string code = label ? digits_below(words, *label, 90) : "";
    return code.size() == 4 ? code : std::string();
  }

  // Watches `area` for the four digits under the "Security code" label,
  // reading where the code stands alone as soon as a shot shows it.
  static std::unique_ptr<ScreenWatch> watch_code(Desk& desk, const Rect& area) {
    return std::make_unique<ScreenWatch>(
        desk, area, 40s, "code", code_in,
        ScreenWatch::Options{.focus = [area](const Image& shot) { return code_area(shot, area); },
                             .whole_area_too = true});
  }

  // Step 2: the viewer types the host's ID, as read from the host's screen,
  // and connects; the host's window asks, showing its own one-time password,
  // and its user accepts. False on a failure, which is recorded.
  bool connect_and_accept(const Shown& host, const Shown& viewer) {
    if (!type_id_and_connect(host, viewer)) return false;
    return accept_on_host(host);
  }

  // The empty ID field's placeholder ("000 000 000") under the "Remote ID"
  // label, in that label's column: the viewer's own ID in the left column
  // can hold a "000" group on the same line.
  static std::optional<Word> id_placeholder(const std::vector<Word>& words, const Word& remote_label) {
    std::vector<Word> column;
    for (const Word& w : words)
      if (w.box.x >= remote_label.box.x - 40 && w.box.x < remote_label.box.x + 300) column.push_back(w);
    return find_word(column, "000", remote_label.box.y);
  }

  // A new request from the viewer's home screen: it keeps the last ID in its
  // field after a session, so Connect again, or type the ID where the field
  // is empty; false (with the reason) where neither can be done.
  bool connect_again(const Shown& host, const Shown& viewer) {
    const auto words = viewer_->read(viewer.window);
    const auto label = find_phrase(words, "Remote ID");
    if (label && id_placeholder(words, *label)) return type_id_and_connect(host, viewer);
    const auto connect = label ? find_word(words, "Connect", label->box.y + 20) : std::nullopt;
    EXPECT_TRUE(connect) << "no Connect under \"Remote ID\" on the viewer: " << describe(words);
    if (!connect) return false;
    viewer_->click(connect->box.centre_x(), connect->box.centre_y());
    return true;
  }

  // The viewer's half of step 2: the host's ID typed and "Connect" clicked;
  // the viewer waits for the other computer (or offers its password).
  bool type_id_and_connect(const Shown& host, const Shown& viewer) {
    const auto words = viewer_->read(viewer.window);
    const auto remote_label = find_phrase(words, "Remote ID");
    EXPECT_TRUE(remote_label) << describe(words);
    if (!remote_label) return false;
    const auto placeholder = id_placeholder(words, *remote_label);
    EXPECT_TRUE(placeholder) << "no ID field under \"Remote ID\": " << describe(words);
    if (!placeholder) return false;
    viewer_->click(placeholder->box.centre_x(), placeholder->box.centre_y());
    viewer_->type(host.id);
    std::optional<Word> connect;
    int attempt = 0;
    const bool typed = wait_until(
        [&] {
          // Every other look reads the window larger: a digit misread at
          // one size ("35]") reads right at the other.
          const auto now = viewer_->read(viewer.window, ++attempt % 2 == 0 ? 3 : 2);
          connect = find_word(now, "Connect", placeholder->box.y + placeholder->box.height);
          std::string shown_text;
          for (const Word& w : now)
            if (std::abs(w.box.centre_y() - placeholder->box.centre_y()) <= 8 && w.box.x >= placeholder->box.x - 20)
              shown_text += w.text;
          return connect && only_digits(shown_text) == host.id;
        },
        10s, 300ms);
    viewer_->snapshot("id-typed");
    EXPECT_TRUE(typed) << "the typed ID " << host.id << " does not show: " << describe(viewer_->read(viewer.window));
    if (!typed) return false;
    viewer_->click(connect->box.centre_x(), connect->box.centre_y());

    // The viewer waits for the other computer, or, once that one has seen
    // the request, offers to take its password instead; the service holds
    // the request.
    bool waiting = wait_until(
        [&] {
          const auto now = viewer_->read(viewer.window);
          return find_word(now, "Waiting") || find_phrase(now, "Accept the request");
        },
        20s, 300ms);
    viewer_->snapshot("waiting");
    EXPECT_TRUE(waiting) << "the viewer shows no request: " << describe(viewer_->read(viewer.window));
    EXPECT_NE(service_.request_lines().find("POST /api/sessions/request"), std::string::npos)
        << "the viewer sent no connect request";
    return waiting;
  }

  // The host's half of step 2: its window asks, showing its own one-time
  // password, and its user accepts.
  // `on_accept` runs just before the first click on Accept.
  bool accept_on_host(const Shown& host, const std::function<void()>& on_accept = {}) {
    // The button's label, not the hint that quotes it ("Accept".).
    std::optional<Word> accept;
    wait_until(
        [&] {
          for (const Word& w : host_->read(host.window))
            if (w.text == "Accept") accept = w;
          return accept.has_value();
        },
        20s, 300ms);
    host_->snapshot("prompt");
    EXPECT_TRUE(accept) << "the host never prompted: " << describe(host_->read(host.window))
                        << "\nthe service received:\n" << service_.request_lines();
    if (!accept) return false;
    // The prompt's own words: the main window behind it shows the same
    // label and password in its left column.
    const auto whole = host_->read(host.window);
    const auto title = find_phrase(whole, "Incoming connection");
    EXPECT_TRUE(title) << describe(whole);
    if (!title) return false;
    const auto prompt = host_->read(Rect{title->box.x - 40, title->box.y - 10, 440, 240});
    const auto prompt_password = find_phrase(prompt, "One-time password");
    EXPECT_TRUE(prompt_password) << describe(prompt);
    if (prompt_password) {
      EXPECT_EQ(digits_below(prompt, *prompt_password, 60), host.password);
    }

    // The prompt fades in; a click before it has settled does nothing, and
    // the user clicks again.
    bool closed = false;
    for (int click = 0; click < 3 && !closed; ++click) {
      std::this_thread::sleep_for(500ms);
      if (click == 0 && on_accept) on_accept();
      host_->click(accept->box.centre_x(), accept->box.centre_y());
      closed = wait_until([&] { return !find_phrase(host_->read(host.window), "Incoming connection"); }, 4s, 300ms);
    }
    host_->snapshot("accepted");
    EXPECT_TRUE(closed) << "Accept at " << accept->box.x << "," << accept->box.y << " " << accept->box.width << "x"
                        << accept->box.height << " left the prompt open: " << describe(host_->read(host.window))
                        << "\nthe service received:\n" << service_.request_lines();
    return closed;
  }

  fs::path artefacts_;
  Service service_;
  std::unique_ptr<Desk> host_;
  std::unique_ptr<Desk> viewer_;
  std::unique_ptr<Agent> host_agent_;
  std::unique_ptr<Agent> viewer_agent_;
};

// What the host's test client recorded, one event a line.
inline std::vector<nlohmann::json> client_events(const fs::path& file) {
  std::vector<nlohmann::json> events;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    auto event = nlohmann::json::parse(line, nullptr, false);
    if (!event.is_discarded()) events.push_back(std::move(event));
  }
  return events;
}

inline int latest_phase(const std::vector<nlohmann::json>& events) {
  int phase = -1;
  for (const auto& e : events)
    if (e.value("type", "") == "phase") phase = e.value("phase", -1);
  return phase;
}

inline Rgb colour_of(unsigned long rgb) {
  return {static_cast<int>((rgb >> 16) & 0xff), static_cast<int>((rgb >> 8) & 0xff), static_cast<int>(rgb & 0xff)};
}

// How many of the pattern's tiles of `phase` show somewhere in `shot`, each
// within `tolerance` per channel (video coding moves colours a little).
inline int tiles_seen(const Image& shot, int phase, int tolerance = 14) {
  std::set<int> present;  // colours quantised to 4 bits a channel
  for (int y = 0; y < shot.height; y += 2) {
    for (int x = 0; x < shot.width; x += 2) {
      const Rgb p = shot.at(x, y);
      present.insert(((p.r >> 4) << 8) | ((p.g >> 4) << 4) | (p.b >> 4));
    }
  }
  int seen = 0;
  for (int j = 0; j < kRows; ++j) {
    for (int i = 0; i < kColumns; ++i) {
      const Rgb want = colour_of(pattern_colour(i, j, phase));
      bool found = false;
      for (int dr = -tolerance; dr <= tolerance && !found; dr += 8)
        for (int dg = -tolerance; dg <= tolerance && !found; dg += 8)
          for (int db = -tolerance; db <= tolerance && !found; db += 8) {
            const int r = std::clamp(want.r + dr, 0, 255), g = std::clamp(want.g + dg, 0, 255),
                      b = std::clamp(want.b + db, 0, 255);
            found = present.contains(((r >> 4) << 8) | ((g >> 4) << 4) | (b >> 4));
          }
      if (found) ++seen;
    }
  }
  return seen;
}

// Where tile (i, j) of `phase` shows on `shot`, and by how many pixels:
// the middle (median) of the pixels nearer its colour than any neighbouring
// tile's. The scaled, coded picture moves colours by more than neighbouring
// tiles differ, so a plain colour match also takes in parts of the tiles
// beside it; and while the viewer's picture is part old, part new phase, a
// tile not yet showing `phase` still matches along blurred tile edges
// elsewhere, which the count tells apart from the tile itself.
struct TileSpot {
  int x = 0, y = 0;
  long pixels = 0;
};
inline TileSpot tile_on_screen(const Image& shot, int i, int j, int phase) {
  const auto distance = [](Rgb a, Rgb b) { return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b); };
  const Rgb want = colour_of(pattern_colour(i, j, phase));
  std::vector<Rgb> beside;
  for (int dj = -1; dj <= 1; ++dj)
    for (int di = -1; di <= 1; ++di)
      if ((di != 0 || dj != 0) && i + di >= 0 && i + di < kColumns && j + dj >= 0 && j + dj < kRows)
        beside.push_back(colour_of(pattern_colour(i + di, j + dj, phase)));
  std::vector<int> xs, ys;
  for (int y = 0; y < shot.height; ++y)
    for (int x = 0; x < shot.width; ++x) {
      const Rgb got = shot.at(x, y);
      if (!near(got, want, 20)) continue;
      const int own = distance(got, want);
      if (std::all_of(beside.begin(), beside.end(), [&](Rgb other) { return own < distance(got, other); }))
        xs.push_back(x), ys.push_back(y);
    }
  if (xs.empty()) return {};
  const auto middle = [](std::vector<int>& v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  const long pixels = static_cast<long>(xs.size());
  return {middle(xs), middle(ys), pixels};
}

// The agent process itself in a program's group (not the script or the
// bus daemon): its threads and open descriptors.
struct Resources {
  int threads = -1;
  int descriptors = -1;
};

inline int entries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

inline Resources resources_of(Program& program) {
  DIR* proc = ::opendir("/proc");
  Resources found;
  if (proc == nullptr) return found;
  while (const dirent* e = ::readdir(proc)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0 || ::getpgid(pid) != program.pid()) continue;
    std::error_code error;
    const auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    if (error || exe.filename() != fs::path(KAVLUD_E2E_AGENT).filename()) continue;
    found = {entries("/proc/" + std::to_string(pid) + "/task"), entries("/proc/" + std::to_string(pid) + "/fd")};
  }
  ::closedir(proc);
  return found;
}

// Whether the viewer comes to show the host's pattern, of its latest phase
// or the one before, within 45 s; `shown` and `phase` keep the last look.
inline bool pattern_shows(Desk& viewer, const fs::path& events, Image& shown, int& phase) {
  return wait_until(
      [&] {
        shown = viewer.screenshot();
        phase = latest_phase(client_events(events));
        return tiles_seen(shown, phase) >= kColumns * kRows * 3 / 4 ||
               tiles_seen(shown, phase - 1) >= kColumns * kRows * 3 / 4;
      },
      45s, 500ms);
}

// Whether the viewer shows fresh pictures of the host: the pattern of a
// phase at least `after` + 2 on its screen.
inline bool picture_goes_on(Desk& viewer, const fs::path& events, int after, std::chrono::milliseconds limit) {
  return wait_until(
      [&] {
        const int phase = latest_phase(client_events(events));
        if (phase < after + 2) return false;
        const Image shot = viewer.screenshot();
        return tiles_seen(shot, phase) >= kColumns * kRows * 3 / 4 ||
               tiles_seen(shot, phase - 1) >= kColumns * kRows * 3 / 4;
      },
      limit, 500ms);
}

// What the viewer's screen shows in place of the host's picture, for the
// failure message: which part of the chain is missing.
inline std::string why_no_picture(Desk& viewer, const Image& shot) {
  const auto words = viewer.read();
  const bool toolbar = find_word(words, "Disconnect").has_value();
  const auto main = viewer.window_titled(kMainWindowTitle);
  const bool main_window = main && main->visible;
  // The picture area: below the remote view's toolbar, outside the main window.
  const Rect below{0, 48, shot.width, shot.height - 48};
  const bool black = shot.crop(below).bounds_unlike(Rgb{0, 0, 0}, 12).empty() ||
                     (main_window && near(shot.at(40, shot.height - 40), Rgb{0, 0, 0}, 12) &&
                      near(shot.at(shot.width - 40, 100), Rgb{0, 0, 0}, 12));
  std::string reason;
  if (!toolbar) {
    reason = "no remote-view window opened (no Disconnect on the viewer's screen)";
  } else if (black) {
    reason = "the remote-view window opened but stays black: no picture of the host reached it";
  } else {
    reason = "the remote-view window shows a picture, but not the host's current pattern (frozen or late)";
  }
  if (main_window) reason += "; the viewer's main window still shows over the remote view";
  return reason;
}

// Step 4 in a running session: a click on a tile the host's main window
// leaves uncovered and typed text with a Ctrl shortcut reach the host's test
// client at the mapped point and as the right keys, and nothing stays held.
inline void click_and_type_reach_the_host(Desk& host, Desk& viewer, const fs::path& events) {
  const auto host_main = host.window_titled(kMainWindowTitle);
  const Rect covered = host_main ? Rect{host_main->area.x - 40, host_main->area.y - 60, host_main->area.width + 80,
                                        host_main->area.height + 100}
                                 : Rect{};
  const int tile_w = kScreenWidth / kColumns, tile_h = kScreenHeight / kRows;
  int tile_i = -1, tile_j = -1;
  for (int j = kRows - 2; j >= 1 && tile_i < 0; --j)
    for (int i = 2; i < kColumns - 2 && tile_i < 0; ++i) {
      const int cx = (2 * i + 1) * tile_w / 2, cy = (2 * j + 1) * tile_h / 2;
      if (cx < covered.x || cx > covered.x + covered.width || cy < covered.y || cy > covered.y + covered.height)
        tile_i = i, tile_j = j;
    }
  ASSERT_GE(tile_i, 0) << "the host's main window covers every tile";
  // The tile shows whole once a look finds most of its area in one phase
  // (on the scaled picture a tile covers some thousands of pixels).
  TileSpot target;
  const bool found = wait_until(
      [&] {
        const Image now = viewer.screenshot();
        const int now_phase = latest_phase(client_events(events));
        target = {};
        for (int p : {now_phase, now_phase - 1}) {
          const TileSpot spot = tile_on_screen(now, tile_i, tile_j, p);
          if (spot.pixels > target.pixels) target = spot;
        }
        return target.pixels >= tile_w * tile_h / 4;
      },
      15s, 200ms);
  ASSERT_TRUE(found) << "tile (" << tile_i << ", " << tile_j << ") is not on the viewer's screen (best look: "
                     << target.pixels << " pixels)";
  const std::size_t before = client_events(events).size();
  viewer.click(target.x, target.y);
  viewer.type("hello");
  viewer.tap("c", {"Control_L"});
  ASSERT_TRUE(wait_until(
      [&] {
        const auto all = client_events(events);
        for (std::size_t k = before; k < all.size(); ++k)
          if (all[k].value("type", "") == "key" && all[k].value("keysym", "") == "c" && all[k].value("ctrl", false))
            return true;
        return false;
      },
      15s))
      << "the Ctrl+C never reached the host";
  std::this_thread::sleep_for(1s);
  const auto all = client_events(events);
  std::string typed;
  std::map<std::string, int> held;
  int buttons_held = 0;
  std::optional<std::pair<int, int>> pressed_at;
  for (std::size_t k = before; k < all.size(); ++k) {
    const auto& e = all[k];
    const std::string type = e.value("type", "");
    if (type == "key") {
      const std::string sym = e.value("keysym", "");
      held[sym] += e.value("down", false) ? 1 : -1;
      if (e.value("down", false) && sym.size() == 1 && !e.value("ctrl", false)) typed += sym;
    } else if (type == "button") {
      buttons_held += e.value("down", false) ? 1 : -1;
      if (e.value("down", false) && !pressed_at) pressed_at = std::make_pair(e.value("x", -1), e.value("y", -1));
    }
  }
  EXPECT_EQ(typed, "hello");
  ASSERT_TRUE(pressed_at) << "the click never reached the host";
  // The tile's centre on the host, within a quarter tile.
  EXPECT_NEAR(pressed_at->first, (2 * tile_i + 1) * tile_w / 2, tile_w / 4);
  EXPECT_NEAR(pressed_at->second, (2 * tile_j + 1) * tile_h / 2, tile_h / 4);
  EXPECT_EQ(buttons_held, 0) << "a button stayed held";
  for (const auto& [sym, count] : held) EXPECT_EQ(count, 0) << sym << " stayed held";
}

}  // namespace kavlud::e2e
