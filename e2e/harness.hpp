#pragma once
// The whole-program test bench: programs started in their own process
// group (ended with it), screens read back as pixels and as the words a user
// sees on them (tesseract), and a user's hands on one display (XTest).
//
// Each agent runs on a desk of its own: its own Xvfb, its own session bus
// (scripts/run-agent.sh starts it under dbus-run-session), its own
// configuration folder and so its own device registration, all against one
// local test service over TLS.

#include "xvfb_server.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <expected>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct _XDisplay;

namespace kavlud::e2e {

using namespace std::chrono_literals;

// Polls `done` every `step` until it holds or `limit` passes.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = 200ms);

// A program in a process group of its own, its output in a log file. The
// destructor ends the whole group (SIGTERM, then SIGKILL).
class Program {
 public:
  // `env` entries are set; an empty value unsets the variable.
  Program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::filesystem::path& log, const std::filesystem::path& dir = {});
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program();

  [[nodiscard]] bool running();
  // The exit status once it ended (128 + signal when killed).
  [[nodiscard]] std::optional<int> status();
  // Waits for the end; the status, or nothing when `limit` passed first.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // Sends SIGTERM to the group and waits; SIGKILL after `grace`.
  void stop(std::chrono::milliseconds grace = 5s);
  [[nodiscard]] std::string log_text() const;
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::filesystem::path log_;
  std::optional<int> status_;
};

struct Rgb {
  int r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};
bool near(Rgb got, Rgb want, int tolerance);

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  [[nodiscard]] int centre_x() const { return x + width / 2; }
  [[nodiscard]] int centre_y() const { return y + height / 2; }
  [[nodiscard]] bool empty() const { return width <= 0 || height <= 0; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// RGB pixels of a screen or part of one.
struct Image {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;  // row after row, 3 bytes a pixel
  [[nodiscard]] bool valid() const { return width > 0 && height > 0; }
  [[nodiscard]] Rgb at(int x, int y) const;
  [[nodiscard]] Image crop(const Rect& area) const;
  // The smallest rectangle holding every pixel that differs from `background`
  // by more than `tolerance` (empty when there is none).
  [[nodiscard]] Rect bounds_unlike(Rgb background, int tolerance = 8) const;
  bool save_png(const std::filesystem::path& path) const;
};

// A connected run of pixels (each touching the next above, below or beside
// it): its box in screen coordinates and how many pixels it has.
struct Blob {
  Rect box;
  std::size_t pixels = 0;
};
// The blobs of pixels in `area` of `shot` for which `part_of` holds.
std::vector<Blob> blobs(const Image& shot, const Rect& area, const std::function<bool(Rgb)>& part_of);

// One word as tesseract read it, in screen coordinates.
struct Word {
  std::string text;
  Rect box;
  int confidence = 0;
};

// The words in `area` of `shot`, read at `scale` times the size (small
// text reads better enlarged). `digits_only` reads digits alone; `yielding`
// reads at a low priority, giving way to the programs under test and to
// reads that are waited on.
std::vector<Word> read_words(const Image& shot, const Rect& area, const std::filesystem::path& scratch,
                             int scale = 2, bool digits_only = false, bool yielding = false);
// The first word equal to `text` (case and trailing punctuation ignored)
// whose box starts below `below_y`.
std::optional<Word> find_word(const std::vector<Word>& words, std::string_view text, int below_y = -1);
// The first run of words on one line that reads `phrase` (words split at
// spaces), starting below `below_y`; the box of its first word.
std::optional<Word> find_phrase(const std::vector<Word>& words, std::string_view phrase, int below_y = -1);
// The digits on the first line of digit groups below `label` (within
// `max_gap` pixels, starting within 300 pixels of its left edge: its
// column of the page), joined.
std::string digits_below(const std::vector<Word>& words, const Word& label, int max_gap = 120);
std::string describe(const std::vector<Word>& words);

// A top-level window as the window manager shows it: its title and where
// its contents are on the screen (inside the frame the manager draws).
struct ShownWindow {
  std::string title;
  Rect area;
  bool visible = false;  // mapped and viewable (not iconified)
};

// One user's display (several threads may watch it at once): an Xvfb with a small window manager on it (as a
// desktop has: it stacks, focuses, frames and iconifies windows), the
// user's hands on it (XTest), and screenshots of it.
class Desk {
 public:
  static std::expected<std::unique_ptr<Desk>, std::string> open(std::string name, int width, int height,
                                                                const std::filesystem::path& artefacts);
  // The same on an Xorg server with the dummy video driver, whose one
  // screen (`monitors` x `width` wide, a strip below them 16 pixels high)
  // holds `monitors` RandR monitors of `width` x `height` side by side, as a
  // desk with several
  // monitors has (Xvfb cannot add monitors). `width` x `height` must be one
  // of the dummy driver's modes (1280x800 is). The server runs as the test
  // does (root here), with a private configuration and log.
  static std::expected<std::unique_ptr<Desk>, std::string> open_with_monitors(std::string name, int width, int height,
                                                                              int monitors,
                                                                              const std::filesystem::path& artefacts);
  ~Desk();
  Desk(const Desk&) = delete;
  Desk& operator=(const Desk&) = delete;

  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] const std::string& display_name() const {
    return server_ ? server_->display_name() : xorg_display_;
  }
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }

  [[nodiscard]] Image screenshot();
  // The windows the window manager holds, bottom to top of the stack.
  [[nodiscard]] std::vector<ShownWindow> windows();
  // The first of them titled `title`.
  [[nodiscard]] std::optional<ShownWindow> window_titled(std::string_view title);
  // Saves a screenshot as <artefacts>/<name>-<step>.png and returns it.
  Image snapshot(const std::string& step);
  // Saves `shot`, taken earlier, in the same way.
  void keep(const Image& shot, const std::string& step);
  // The words on the whole screen, or in `area` of it.
  std::vector<Word> read(std::optional<Rect> area = std::nullopt, int scale = 2);
  // The words in `area` of `shot`, a screenshot of this desk (`yielding`:
  // see read_words).
  std::vector<Word> read(const Image& shot, std::optional<Rect> area, int scale = 2, bool yielding = false);
  // Waits until `word` is on the screen (in `area`); the word as read.
  std::optional<Word> wait_for_word(std::string_view word, std::chrono::milliseconds limit,
                                    std::optional<Rect> area = std::nullopt);

  void move(int x, int y);
  void click(int x, int y, unsigned button = 1);
  void press_button(unsigned button, bool down);
  void key(std::string_view keysym_name, bool down);
  // Presses and releases one key, holding `modifiers` (keysym names).
  void tap(std::string_view keysym_name, const std::vector<std::string>& modifiers = {});
  // Types letters, digits, spaces and a few marks.
  void type(std::string_view text);

 private:
  Desk(std::string name, std::unique_ptr<x11_capture::testing::XvfbServer> server, _XDisplay* display,
       std::filesystem::path dir);
  // Starts the window manager and waits until it manages the screen.
  static std::expected<std::unique_ptr<Desk>, std::string> managed(std::unique_ptr<Desk> desk);
  std::string name_;
  std::unique_ptr<x11_capture::testing::XvfbServer> server_;
  _XDisplay* display_;
  std::unique_ptr<Program> window_manager_;
  // One connection serves every thread that looks at or acts on the desk.
  std::mutex x_;
  std::filesystem::path dir_;
  std::atomic<int> shots_ = 0;
  // The Xorg server of a desk with several monitors (none on an Xvfb desk).
  std::unique_ptr<Program> xorg_;
  std::string xorg_display_;
};

// The local test service as a program, over TLS: its address and the
// authority that signed its certificate.
struct Service {
  std::unique_ptr<Program> program;
  std::string url;
  std::filesystem::path ca;
  // `args` go to the service after its own (e.g. "--downloads", a folder).
  static std::expected<Service, std::string> start(const std::filesystem::path& dir,
                                                   const std::vector<std::string>& args = {});
  // GET `path` (curl, trusting only the service's authority); the JSON
  // answer, or null.
  [[nodiscard]] nlohmann::json get(const std::string& path) const;
  // POST `body` (JSON) to `path`; whether the service answered 2xx.
  bool post(const std::string& path, const std::string& body = "{}") const;
  // "METHOD target" of every request the service received, one a line.
  [[nodiscard]] std::string request_lines() const;
  // How many devices (told apart by their token) asked for their event
  // channel's credentials.
  [[nodiscard]] std::size_t event_channel_askers() const;
};

// The title of the agent's main window.
inline constexpr std::string_view kMainWindowTitle = "Kavlud";

// The agent started as the README's run command starts it, on `desk`,
// joining `service`, with its own configuration folder under the desk's.
class Agent {
 public:
  // `env` adds to (or, empty, removes from) the agent's environment.
  Agent(Desk& desk, const Service& service, const std::vector<std::string>& args = {},
        const std::map<std::string, std::string>& env = {});
  [[nodiscard]] Program& program() { return *program_; }
  [[nodiscard]] std::filesystem::path config_file() const;
  // The saved configuration (an empty object until there is one).
  [[nodiscard]] nlohmann::json saved() const;
  // The main window: where the window manager shows it, once it is drawn.
  std::optional<Rect> wait_for_window(std::chrono::milliseconds limit);

 private:
  Desk& desk_;
  std::filesystem::path run_dir_;
  std::unique_ptr<Program> program_;
};

}  // namespace kavlud::e2e
