#include "harness.hpp"

#include <X11/Xutil.h>
#include <nlohmann/json.hpp>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_map>

namespace kavlud::e2e {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit, std::chrono::milliseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

// ---- Program ----

Program::Program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 const std::filesystem::path& log, const std::filesystem::path& dir)
    : log_(log) {
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ != 0) return;
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(126);
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out >= 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
  }
  if (null >= 0) ::dup2(null, 0);
  // Only the three standard streams: what the test runner left open (its
  // log, say) is not the program's, and its footprint counts are compared.
  ::close_range(3, ~0U, 0);
  for (const auto& [name, value] : env) {
    if (value.empty()) ::unsetenv(name.c_str());
    else ::setenv(name.c_str(), value.c_str(), 1);
  }
  if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(125);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

Program::~Program() { stop(); }

bool Program::running() { return pid_ > 0 && !status(); }

std::optional<int> Program::status() {
  if (status_ || pid_ <= 0) return status_;
  int raw = 0;
  if (::waitpid(pid_, &raw, WNOHANG) == pid_) status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return status_;
}

std::optional<int> Program::wait(std::chrono::milliseconds limit) {
  wait_until([&] { return status().has_value(); }, limit, 50ms);
  return status();
}

void Program::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  if (!status()) {
    ::kill(-pid_, SIGTERM);
    if (!wait(grace)) {
      ::kill(-pid_, SIGKILL);
      wait(5s);
    }
  }
  // What the group left behind (a helper of the program) goes too.
  ::kill(-pid_, SIGKILL);
}

std::string Program::log_text() const {
  std::ifstream in(log_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// ---- Images and words ----

bool near(Rgb got, Rgb want, int tolerance) {
  return std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
         std::abs(got.b - want.b) <= tolerance;
}

Rgb Image::at(int x, int y) const {
  if (x < 0 || y < 0 || x >= width || y >= height) return {-1, -1, -1};
  const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3;
  return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

Image Image::crop(const Rect& area) const {
  Image out;
  const int x0 = std::clamp(area.x, 0, width), y0 = std::clamp(area.y, 0, height);
  const int x1 = std::clamp(area.x + area.width, 0, width), y1 = std::clamp(area.y + area.height, 0, height);
  out.width = x1 - x0;
  out.height = y1 - y0;
  if (out.width <= 0 || out.height <= 0) return {};
  out.rgb.resize(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) * 3);
  for (int y = 0; y < out.height; ++y) {
    const auto from = rgb.begin() + ((static_cast<std::ptrdiff_t>(y0 + y) * width) + x0) * 3;
    std::copy(from, from + out.width * 3, out.rgb.begin() + static_cast<std::ptrdiff_t>(y) * out.width * 3);
  }
  return out;
}

Rect Image::bounds_unlike(Rgb background, int tolerance) const {
  int x0 = width, y0 = height, x1 = -1, y1 = -1;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (near(at(x, y), background, tolerance)) continue;
      x0 = std::min(x0, x);
      y0 = std::min(y0, y);
      x1 = std::max(x1, x);
      y1 = std::max(y1, y);
    }
  }
  if (x1 < 0) return {};
  return {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

bool Image::save_png(const std::filesystem::path& path) const {
  if (!valid()) return false;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, width, height, width * 3,
                                               nullptr, nullptr);
  if (pixbuf == nullptr) return false;
  const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr) != FALSE;
  g_object_unref(pixbuf);
  return saved;
}

namespace {

std::string normalised(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string only_digits(std::string_view text) {
  std::string out;
  for (const char c : text)
    if (std::isdigit(static_cast<unsigned char>(c))) out += c;
  return out;
}

std::vector<std::string> split(const std::string& line, char separator) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, separator)) fields.push_back(field);
  if (!line.empty() && line.back() == separator) fields.emplace_back();
  return fields;
}

}  // namespace

namespace {

// What tesseract read in pictures seen before, by the picture and the way it
// was read, with boxes relative to the picture. The tests poll the screen
// while they wait, and most looks find it as it was: those are answered
// here instead of by another run of tesseract, which reads the same pixels
// the same way.
class ReadingCache {
 public:
  std::optional<std::vector<Word>> find(std::size_t key) {
    const std::lock_guard lock(mutex_);
    const auto found = readings_.find(key);
    if (found == readings_.end()) return std::nullopt;
    return found->second;
  }
  void keep(std::size_t key, std::vector<Word> words) {
    const std::lock_guard lock(mutex_);
    if (readings_.size() >= 512) readings_.clear();
    readings_.insert_or_assign(key, std::move(words));
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::size_t, std::vector<Word>> readings_;
};

ReadingCache& reading_cache() {
  static ReadingCache cache;
  return cache;
}

std::vector<Word> read_words_once(const Image& shot, const Rect& area, const std::filesystem::path& scratch, int scale,
                                  bool digits_only, bool yielding, bool inverted) {
  const Image part = shot.crop(area);
  if (!part.valid()) return {};
  // Grey, enlarged: tesseract reads the page's small text far better so.
  const int w = part.width * scale, h = part.height * scale;
  std::string pgm = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  const std::size_t header = pgm.size();
  pgm.resize(header + static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const Rgb p = part.at(x / scale, y / scale);
      const int grey = (p.r * 299 + p.g * 587 + p.b * 114) / 1000;
      // Light text on a coloured button: every light pixel black, the rest
      // white, so the button's colour leaves no grey for tesseract to guess at.
      const int value = inverted ? (std::min({p.r, p.g, p.b}) > 170 ? 0 : 255) : grey;
      pgm[header + static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)] =
          static_cast<char>(value);
    }
  }
  const auto placed = [&](std::vector<Word> words) {
    for (Word& word : words) word.box.x += area.x, word.box.y += area.y;
    return words;
  };
  const std::size_t key = std::hash<std::string_view>{}(pgm + (digits_only ? "d" : "") + (inverted ? "i" : ""));
  if (auto known = reading_cache().find(key)) return placed(std::move(*known));

  std::filesystem::create_directories(scratch);
  const auto image = scratch / "ocr.pgm";
  const auto result = scratch / "ocr";
  std::ofstream(image, std::ios::binary) << pgm;
  // One thread: on a loaded machine tesseract's own threads take many times
  // longer.
  // A button's label is one line; elsewhere sparse text: the page is a
  // layout of labels, not paragraphs.
  std::string command = std::string("OMP_THREAD_LIMIT=1 ") + (yielding ? "nice -n 15 " : "") + "tesseract '" +
                        image.string() + "' '" + result.string() + "' --psm " +
                        (inverted ? "7" : "11");
  if (digits_only) command += " -c tessedit_char_whitelist=0123456789";
  command += " tsv >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return {};
  std::ifstream in(result.string() + ".tsv");
  std::vector<Word> words;
  std::string line;
  while (std::getline(in, line)) {
    const auto f = split(line, '\t');
    if (f.size() < 12 || f[0] != "5" || f[11].empty()) continue;
    Word word;
    word.text = f[11];
    word.box = {std::atoi(f[6].c_str()) / scale, std::atoi(f[7].c_str()) / scale, std::atoi(f[8].c_str()) / scale,
                std::atoi(f[9].c_str()) / scale};
    word.confidence = static_cast<int>(std::atof(f[10].c_str()));
    if (normalised(word.text).empty()) continue;
    words.push_back(std::move(word));
  }
  reading_cache().keep(key, words);
  return placed(std::move(words));
}

// The rectangles of the strongly coloured areas in `area` (buttons), each
// the size of a button.
std::vector<Rect> coloured_areas(const Image& shot, const Rect& area) {
  std::vector<Rect> found;
  const auto coloured = [](Rgb p) { return std::max({p.r, p.g, p.b}) - std::min({p.r, p.g, p.b}) > 70; };
  for (const Blob& blob : blobs(shot, area, coloured)) {
    const Rect& box = blob.box;
    // Mostly filled, and of a button's size.
    if (box.width >= 40 && box.height >= 18 && box.height <= 90 &&
        blob.pixels * 2 >= static_cast<std::size_t>(box.width) * static_cast<std::size_t>(box.height)) {
      found.push_back(box);
    }
  }
  return found;
}

}  // namespace

std::vector<Blob> blobs(const Image& shot, const Rect& wanted, const std::function<bool(Rgb)>& part_of) {
  // Within the shot, so that the crop's corner is the area's.
  const int left = std::clamp(wanted.x, 0, shot.width), top = std::clamp(wanted.y, 0, shot.height);
  const Rect area{left, top, std::clamp(wanted.x + wanted.width, 0, shot.width) - left,
                  std::clamp(wanted.y + wanted.height, 0, shot.height) - top};
  const Image part = shot.crop(area);
  const auto index = [&](int x, int y) { return static_cast<std::size_t>(y) * static_cast<std::size_t>(part.width) + static_cast<std::size_t>(x); };
  // 1: part of a blob, not reached yet; 2: reached.
  std::vector<std::uint8_t> state(static_cast<std::size_t>(part.width) * static_cast<std::size_t>(part.height), 0);
  for (int y = 0; y < part.height; ++y)
    for (int x = 0; x < part.width; ++x)
      if (part_of(part.at(x, y))) state[index(x, y)] = 1;
  std::vector<Blob> found;
  std::vector<std::pair<int, int>> stack;
  for (int y = 0; y < part.height; ++y) {
    for (int x = 0; x < part.width; ++x) {
      if (state[index(x, y)] != 1) continue;
      int x0 = x, y0 = y, x1 = x, y1 = y;
      std::size_t count = 0;
      stack.assign(1, {x, y});
      state[index(x, y)] = 2;
      while (!stack.empty()) {
        const auto [cx, cy] = stack.back();
        stack.pop_back();
        ++count;
        x0 = std::min(x0, cx), y0 = std::min(y0, cy), x1 = std::max(x1, cx), y1 = std::max(y1, cy);
        const std::pair<int, int> next[] = {{cx + 1, cy}, {cx - 1, cy}, {cx, cy + 1}, {cx, cy - 1}};
        for (const auto& [nx, ny] : next) {
          if (nx < 0 || ny < 0 || nx >= part.width || ny >= part.height || state[index(nx, ny)] != 1) continue;
          state[index(nx, ny)] = 2;
          stack.emplace_back(nx, ny);
        }
      }
      found.push_back({{area.x + x0, area.y + y0, x1 - x0 + 1, y1 - y0 + 1}, count});
    }
  }
  return found;
}

std::vector<Word> read_words(const Image& shot, const Rect& area, const std::filesystem::path& scratch, int scale,
                             bool digits_only, bool yielding) {
  std::vector<Word> words = read_words_once(shot, area, scratch, scale, digits_only, yielding, false);
  // Light text on a coloured button is lost in the whole picture (or read
  // as stray letters): each coloured area is read again on its own, in the
  // negative, and what it reads replaces what the whole picture read there.
  for (const Rect& button : coloured_areas(shot, area)) {
    std::vector<Word> labels = read_words_once(shot, button, scratch, 3, digits_only, yielding, true);
    if (labels.empty()) continue;
    std::erase_if(words, [&](const Word& w) {
      return w.box.centre_x() >= button.x && w.box.centre_x() < button.x + button.width &&
             w.box.centre_y() >= button.y && w.box.centre_y() < button.y + button.height;
    });
    for (Word& word : labels) words.push_back(std::move(word));
  }
  return words;
}

std::optional<Word> find_word(const std::vector<Word>& words, std::string_view text, int below_y) {
  const std::string want = normalised(text);
  for (const Word& word : words) {
    if (word.box.y > below_y && normalised(word.text) == want) return word;
  }
  return std::nullopt;
}

std::optional<Word> find_phrase(const std::vector<Word>& words, std::string_view phrase, int below_y) {
  std::vector<std::string> wanted;
  std::istringstream in{std::string(phrase)};
  for (std::string w; in >> w;) wanted.push_back(normalised(w));
  if (wanted.empty()) return std::nullopt;
  for (std::size_t i = 0; i + wanted.size() <= words.size(); ++i) {
    if (words[i].box.y <= below_y) continue;
    bool all = true;
    for (std::size_t k = 0; k < wanted.size() && all; ++k) {
      const Word& w = words[i + k];
      all = normalised(w.text) == wanted[k] && std::abs(w.box.centre_y() - words[i].box.centre_y()) <= 10;
    }
    if (all) return words[i];
  }
  return std::nullopt;
}

std::string digits_below(const std::vector<Word>& words, const Word& label, int max_gap) {
  // The first line of digit groups under the label, left to right.
  std::vector<const Word*> line;
  int line_y = -1;
  std::vector<const Word*> sorted;
  for (const Word& w : words) sorted.push_back(&w);
  std::sort(sorted.begin(), sorted.end(), [](const Word* a, const Word* b) {
    return a->box.y != b->box.y ? a->box.y < b->box.y : a->box.x < b->box.x;
  });
  for (const Word* w : sorted) {
    if (w->box.y <= label.box.y + label.box.height / 2 || w->box.y > label.box.y + max_gap) continue;
    if (w->box.x < label.box.x - 12 || w->box.x > label.box.x + 300) continue;
    if (only_digits(w->text).empty()) continue;
    if (line_y < 0) line_y = w->box.centre_y();
    if (std::abs(w->box.centre_y() - line_y) > 12) continue;
    line.push_back(w);
  }
  std::sort(line.begin(), line.end(), [](const Word* a, const Word* b) { return a->box.x < b->box.x; });
  // The groups of one number are of one height; an icon beside them read as
  // a digit is smaller.
  int tallest = 0;
  for (const Word* w : line) tallest = std::max(tallest, w->box.height);
  std::string digits;
  for (const Word* w : line)
    if (w->box.height * 10 >= tallest * 8) digits += only_digits(w->text);
  return digits;
}

std::string describe(const std::vector<Word>& words) {
  std::string out;
  for (const Word& w : words) out += w.text + "@" + std::to_string(w.box.x) + "," + std::to_string(w.box.y) + " ";
  return out;
}

// ---- Desk ----

namespace {

// A window may go between listing it and asking for its properties (a
// program closes it): the failed request answers nothing instead of ending
// the test process, as Xlib's own handler would.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

}  // namespace

std::expected<std::unique_ptr<Desk>, std::string> Desk::open(std::string name, int width, int height,
                                                              const std::filesystem::path& artefacts) {
  XSetErrorHandler(ignore_x_error);
  auto server = x11_capture::testing::XvfbServer::start(static_cast<std::uint16_t>(width),
                                                        static_cast<std::uint16_t>(height));
  if (!server) return std::unexpected(server.error());
  Display* display = XOpenDisplay((*server)->display_name().c_str());
  if (display == nullptr) return std::unexpected("cannot open the display " + (*server)->display_name());
  int event = 0, error = 0, major = 0, minor = 0;
  if (XTestQueryExtension(display, &event, &error, &major, &minor) == 0) {
    XCloseDisplay(display);
    return std::unexpected(std::string("no XTest on the test display"));
  }
  std::filesystem::create_directories(artefacts);
  return managed(std::unique_ptr<Desk>(new Desk(std::move(name), std::move(*server), display, artefacts)));
}

std::expected<std::unique_ptr<Desk>, std::string> Desk::managed(std::unique_ptr<Desk> desk) {
  Display* display = desk->display_;
  const std::filesystem::path& artefacts = desk->dir_;
  // The window manager, with a home of its own (no user's settings), as
  // the desktop's one: it frames, stacks, focuses and iconifies windows.
  const auto home = artefacts / ("." + desk->name_ + "-wm-home");
  std::filesystem::create_directories(home);
  desk->window_manager_ = std::make_unique<Program>(
      std::vector<std::string>{"openbox", "--sm-disable"},
      std::map<std::string, std::string>{{"DISPLAY", desk->display_name()},
                                         {"HOME", home.string()},
                                         {"XDG_CONFIG_HOME", (home / ".config").string()}},
      artefacts / (desk->name_ + "-wm.log"));
  // It is up once it names itself on the root window.
  const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  const bool up = wait_until(
      [&] {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, left = 0;
        unsigned char* data = nullptr;
        const bool set = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, AnyPropertyType,
                                            &type, &format, &count, &left, &data) == Success &&
                         count > 0;
        if (data != nullptr) XFree(data);
        return set || !desk->window_manager_->running();
      },
      10s, 50ms);
  if (!up || !desk->window_manager_->running()) {
    return std::unexpected("the window manager did not start: " + desk->window_manager_->log_text());
  }
  return desk;
}

std::expected<std::unique_ptr<Desk>, std::string> Desk::open_with_monitors(std::string name, int width, int height,
                                                                            int monitors,
                                                                            const std::filesystem::path& artefacts) {
  XSetErrorHandler(ignore_x_error);
  std::filesystem::create_directories(artefacts);
  const std::filesystem::path dir = artefacts / ("." + name + "-xorg");
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const int screen_width = width * monitors;
  // A strip below the monitors that none of them shows: a window covering
  // exactly every monitor (the test client covers the screen) would count
  // as full-screen to the window manager and stay above the others.
  const int screen_height = height + 16;
  {
    // The dummy driver's one output and a screen room for every monitor;
    // no input devices of its own (XTest's are always there), no VT.
    std::ofstream conf(dir / "xorg.conf");
    conf << "Section \"ServerFlags\"\n"
            "  Option \"AutoAddDevices\" \"false\"\n"
            "  Option \"AutoEnableDevices\" \"false\"\n"
            "  Option \"DontVTSwitch\" \"true\"\n"
            "EndSection\n"
            "Section \"Device\"\n"
            "  Identifier \"dummy\"\n"
            "  Driver \"dummy\"\n"
            "  VideoRam 131072\n"
            "EndSection\n"
            "Section \"Monitor\"\n"
            "  Identifier \"monitor\"\n"
            "  HorizSync 5.0-1000.0\n"
            "  VertRefresh 5.0-200.0\n"
            "EndSection\n"
            "Section \"Screen\"\n"
            "  Identifier \"screen\"\n"
            "  Device \"dummy\"\n"
            "  Monitor \"monitor\"\n"
            "  DefaultDepth 24\n"
            "  SubSection \"Display\"\n"
            "    Depth 24\n"
            "    Virtual "
         << screen_width << " " << screen_height
         << "\n"
            "  EndSubSection\n"
            "EndSection\n";
  }
  // A display number that no server holds: not only no lock file (a
  // server started without one leaves none) but also no socket, in the
  // file system or in the abstract namespace, which clients try first. The
  // server writes the number to the file on descriptor 3 once it listens;
  // one that loses the number to another server in the meantime ends, and
  // the next number is tried.
  const auto taken = [](int n) {
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
    if (std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock") || std::filesystem::exists(socket)) return true;
    std::ifstream sockets("/proc/net/unix");
    for (std::string line; std::getline(sockets, line);)
      if (line.ends_with("@" + socket)) return true;
    return false;
  };
  const std::filesystem::path number_file = dir / "display-number";
  std::unique_ptr<Program> server;
  std::string number;
  for (int n = 20, tries = 0; n < 200 && tries < 10 && number.empty(); ++n) {
    if (taken(n)) continue;
    ++tries;
    std::filesystem::remove(number_file);
    server = std::make_unique<Program>(
        std::vector<std::string>{"bash", "-c",
                                 "exec Xorg \"$0\" -config \"$1\" -logfile \"$2\" -displayfd 3 -nolisten tcp "
                                 "-novtswitch -sharevts -noreset 3>\"$3\"",
                                 ":" + std::to_string(n), (dir / "xorg.conf").string(),
                                 (artefacts / (name + "-xorg.log")).string(), number_file.string()},
        std::map<std::string, std::string>{}, artefacts / (name + "-xorg.out"));
    wait_until(
        [&] {
          std::ifstream in(number_file);
          std::string line;
          if (std::getline(in, line) && !line.empty() && in.good()) number = line;
          return !number.empty() || !server->running();
        },
        30s, 50ms);
  }
  if (number.empty()) {
    return std::unexpected("Xorg with the dummy driver did not start (xserver-xorg-video-dummy installed? run as "
                           "root?): " +
                           (server ? server->log_text() : std::string("no free display number")));
  }
  const std::string display_name = ":" + number;
  Display* display = nullptr;
  wait_until([&] { return (display = XOpenDisplay(display_name.c_str())) != nullptr || !server->running(); }, 10s,
             50ms);
  if (display == nullptr) return std::unexpected("cannot open the display " + display_name);
  int event = 0, error = 0, major = 0, minor = 0;
  if (XTestQueryExtension(display, &event, &error, &major, &minor) == 0) {
    XCloseDisplay(display);
    return std::unexpected(std::string("no XTest on the test display"));
  }
  std::unique_ptr<Desk> desk(new Desk(std::move(name), nullptr, display, artefacts));
  desk->xorg_ = std::move(server);
  desk->xorg_display_ = display_name;
  // The screen as large as the monitors together, the output showing the
  // first, and one RandR monitor for each.
  const auto xrandr = [&](std::vector<std::string> args) -> std::expected<void, std::string> {
    args.insert(args.begin(), "xrandr");
    Program run(args, {{"DISPLAY", display_name}}, artefacts / (desk->name_ + "-xrandr.log"));
    const std::optional<int> status = run.wait(20s);
    if (status == 0) return {};
    std::string line;
    for (const std::string& arg : args) line += arg + " ";
    return std::unexpected(line + "failed: " + run.log_text());
  };
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  if (auto done = xrandr({"--fb", std::to_string(screen_width) + "x" + std::to_string(screen_height), "--output", "DUMMY0",
                          "--mode", size});
      !done) {
    return std::unexpected(done.error());
  }
  for (int m = 0; m < monitors; ++m) {
    // <width>/<mm>x<height>/<mm>+<x>+<y>, at about 96 dots an inch.
    const std::string geometry = std::to_string(width) + "/" + std::to_string(width * 254 / 960) + "x" +
                                 std::to_string(height) + "/" + std::to_string(height * 254 / 960) + "+" +
                                 std::to_string(m * width) + "+0";
    if (auto done = xrandr({"--setmonitor", "KAVLUD-" + std::to_string(m + 1), geometry, m == 0 ? "DUMMY0" : "none"});
        !done) {
      return std::unexpected(done.error());
    }
  }
  return managed(std::move(desk));
}

Desk::Desk(std::string name, std::unique_ptr<x11_capture::testing::XvfbServer> server, Display* display,
           std::filesystem::path dir)
    : name_(std::move(name)), server_(std::move(server)), display_(display), dir_(std::move(dir)) {}

Desk::~Desk() {
  window_manager_.reset();
  if (display_ != nullptr) XCloseDisplay(display_);
}

namespace {

// The client window under a frame of the window manager: the first window
// at or below `window` that carries WM_STATE.
Window client_under(Display* display, Window window, Atom wm_state, int depth = 0) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, left = 0;
  unsigned char* data = nullptr;
  XGetWindowProperty(display, window, wm_state, 0, 0, False, AnyPropertyType, &type, &format, &count, &left, &data);
  if (data != nullptr) XFree(data);
  if (type != None) return window;
  if (depth > 3) return None;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned n = 0;
  if (XQueryTree(display, window, &root, &parent, &children, &n) == 0) return None;
  Window found = None;
  for (unsigned i = 0; i < n && found == None; ++i) found = client_under(display, children[i], wm_state, depth + 1);
  if (children != nullptr) XFree(children);
  return found;
}

std::string title_of(Display* display, Window window) {
  const Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, left = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &type, &format, &count, &left, &data) ==
          Success &&
      data != nullptr) {
    title.assign(reinterpret_cast<const char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  if (title.empty()) {
    char* name = nullptr;
    if (XFetchName(display, window, &name) != 0 && name != nullptr) title = name;
    if (name != nullptr) XFree(name);
  }
  return title;
}

}  // namespace

std::vector<ShownWindow> Desk::windows() {
  const std::lock_guard lock(x_);
  const Window root = DefaultRootWindow(display_);
  const Atom wm_state = XInternAtom(display_, "WM_STATE", False);
  std::vector<ShownWindow> found;
  Window root_back = 0, parent = 0;
  Window* children = nullptr;
  unsigned n = 0;
  if (XQueryTree(display_, root, &root_back, &parent, &children, &n) == 0) return found;
  for (unsigned i = 0; i < n; ++i) {
    const Window client = client_under(display_, children[i], wm_state);
    if (client == None) continue;
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display_, client, &attributes) == 0) continue;
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(display_, client, root, 0, 0, &x, &y, &child);
    found.push_back({title_of(display_, client), {x, y, attributes.width, attributes.height},
                     attributes.map_state == IsViewable});
  }
  if (children != nullptr) XFree(children);
  return found;
}

Image Desk::screenshot() {
  const std::lock_guard lock(x_);
  const Window root = DefaultRootWindow(display_);
  XWindowAttributes attributes{};
  XGetWindowAttributes(display_, root, &attributes);
  XImage* image = XGetImage(display_, root, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  Image out;
  if (image == nullptr) return out;
  out.width = attributes.width;
  out.height = attributes.height;
  out.rgb.resize(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) * 3);
  std::size_t i = 0;
  if (image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xff0000 &&
      image->green_mask == 0xff00 && image->blue_mask == 0xff) {
    // The usual layout (B, G, R, unused): copied as bytes, many times
    // faster than a call per pixel, so a watch can take a shot often.
    for (int y = 0; y < out.height; ++y) {
      const auto* row = reinterpret_cast<const std::uint8_t*>(image->data) +
                        static_cast<std::ptrdiff_t>(y) * image->bytes_per_line;
      for (int x = 0; x < out.width; ++x) {
        out.rgb[i++] = row[4 * x + 2];
        out.rgb[i++] = row[4 * x + 1];
        out.rgb[i++] = row[4 * x];
      }
    }
  } else {
    for (int y = 0; y < out.height; ++y) {
      for (int x = 0; x < out.width; ++x) {
        const unsigned long pixel = XGetPixel(image, x, y);
        out.rgb[i++] = static_cast<std::uint8_t>((pixel >> 16) & 0xff);
        out.rgb[i++] = static_cast<std::uint8_t>((pixel >> 8) & 0xff);
        out.rgb[i++] = static_cast<std::uint8_t>(pixel & 0xff);
      }
    }
  }
  XDestroyImage(image);
  return out;
}

Image Desk::snapshot(const std::string& step) {
  Image shot = screenshot();
  keep(shot, step);
  return shot;
}

void Desk::keep(const Image& shot, const std::string& step) {
  const int shot_number = ++shots_;
  const std::string number = (shot_number < 10 ? "0" : "") + std::to_string(shot_number);
  shot.save_png(dir_ / (name_ + "-" + number + "-" + step + ".png"));
}

std::vector<Word> Desk::read(std::optional<Rect> area, int scale) { return read(screenshot(), area, scale); }

std::vector<Word> Desk::read(const Image& shot, std::optional<Rect> area, int scale, bool yielding) {
  // A scratch folder per thread: two watchers of one desk read at once.
  const auto thread = std::hash<std::thread::id>{}(std::this_thread::get_id()) % 100000;
  return read_words(shot, area.value_or(Rect{0, 0, shot.width, shot.height}),
                    dir_ / (".ocr-" + name_ + "-" + std::to_string(thread)), scale, false, yielding);
}

std::optional<Word> Desk::wait_for_word(std::string_view word, std::chrono::milliseconds limit,
                                        std::optional<Rect> area) {
  std::optional<Word> found;
  wait_until(
      [&] {
        found = find_word(read(area), word);
        return found.has_value();
      },
      limit, 300ms);
  return found;
}

void Desk::move(int x, int y) {
  {
    const std::lock_guard lock(x_);
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XFlush(display_);
  }
  std::this_thread::sleep_for(40ms);
}

void Desk::press_button(unsigned button, bool down) {
  {
    const std::lock_guard lock(x_);
    XTestFakeButtonEvent(display_, button, down ? True : False, CurrentTime);
    XFlush(display_);
  }
  std::this_thread::sleep_for(30ms);
}

void Desk::click(int x, int y, unsigned button) {
  move(x, y);
  std::this_thread::sleep_for(60ms);
  press_button(button, true);
  press_button(button, false);
  std::this_thread::sleep_for(120ms);
}

void Desk::key(std::string_view keysym_name, bool down) {
  {
    const std::lock_guard lock(x_);
    const KeySym sym = XStringToKeysym(std::string(keysym_name).c_str());
    const KeyCode code = XKeysymToKeycode(display_, sym);
    if (code == 0) return;
    XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime);
    XFlush(display_);
  }
  std::this_thread::sleep_for(30ms);
}

void Desk::tap(std::string_view keysym_name, const std::vector<std::string>& modifiers) {
  for (const auto& m : modifiers) key(m, true);
  key(keysym_name, true);
  key(keysym_name, false);
  for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m) key(*m, false);
}

void Desk::type(std::string_view text) {
  static const std::map<char, std::string> marks = {{' ', "space"}, {'.', "period"}, {',', "comma"},
                                                    {'-', "minus"}, {'/', "slash"}};
  for (const char c : text) {
    if (std::isupper(static_cast<unsigned char>(c))) {
      tap(std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(c)))), {"Shift_L"});
    } else if (const auto mark = marks.find(c); mark != marks.end()) {
      tap(mark->second);
    } else {
      tap(std::string(1, c));
    }
  }
}

// ---- Service and agents ----

std::expected<Service, std::string> Service::start(const std::filesystem::path& dir,
                                                   const std::vector<std::string>& args) {
  std::filesystem::create_directories(dir / "certs");
  Service service;
  const auto log = dir / "test-service.log";
  std::filesystem::remove(log);
  std::vector<std::string> argv{KAVLUD_E2E_TEST_SERVICE, "--relay", "--cert-dir", (dir / "certs").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  service.program = std::make_unique<Program>(argv, std::map<std::string, std::string>{}, log);
  const bool up = wait_until(
      [&] {
        std::istringstream lines(service.program->log_text());
        std::string line;
        while (std::getline(lines, line)) {
          if (line.rfind("url ", 0) == 0) service.url = line.substr(4);
          if (line.rfind("ca ", 0) == 0) service.ca = line.substr(3);
        }
        return (!service.url.empty() && !service.ca.empty()) || !service.program->running();
      },
      20s, 50ms);
  if (!up || service.ca.empty()) {
    return std::unexpected("the test service did not start: " + service.program->log_text());
  }
  return service;
}

nlohmann::json Service::get(const std::string& path) const {
  const auto out = ca.parent_path() / "answer.json";
  const std::string command = "curl -sS --max-time 10 --cacert '" + ca.string() + "' -o '" + out.string() + "' '" +
                              url + path + "'";
  if (std::system(command.c_str()) != 0) return nullptr;
  std::ifstream in(out);
  nlohmann::json answer = nlohmann::json::parse(in, nullptr, false);
  return answer.is_discarded() ? nlohmann::json(nullptr) : answer;
}

bool Service::post(const std::string& path, const std::string& body) const {
  const auto file = ca.parent_path() / "post-body.json";
  std::ofstream(file) << body;
  const std::string command = "curl -sS --fail --max-time 10 --cacert '" + ca.string() +
                              "' -o /dev/null -H 'content-type: application/json' --data-binary @'" + file.string() +
                              "' '" + url + path + "'";
  return std::system(command.c_str()) == 0;
}

std::string Service::request_lines() const {
  std::string lines;
  const nlohmann::json all = get("/__test/requests");
  if (!all.is_array()) return "(the service did not answer)";
  for (const auto& r : all) {
    const std::string target = r.value("target", "");
    if (target.starts_with("/__test/")) continue;
    lines += r.value("method", "") + " " + target + "\n";
  }
  return lines;
}

std::size_t Service::event_channel_askers() const {
  std::set<std::string> tokens;
  const nlohmann::json all = get("/__test/requests");
  if (!all.is_array()) return 0;
  for (const auto& r : all) {
    if (r.value("method", "") != "GET" || r.value("target", "") != "/api/devices/events") continue;
    for (const auto& header : r.value("headers", nlohmann::json::array()))
      if (header.is_array() && header.size() == 2 && header[0].is_string() && header[1].is_string()) {
        std::string name = header[0].get<std::string>();
        std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
        if (name == "authorization") tokens.insert(header[1].get<std::string>());
      }
  }
  return tokens.size();
}

Agent::Agent(Desk& desk, const Service& service, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& extra_env)
    : desk_(desk), run_dir_(desk.dir() / (desk.name() + "-agent")) {
  std::filesystem::remove_all(run_dir_);
  std::filesystem::create_directories(run_dir_);
  std::vector<std::string> argv = {"bash", KAVLUD_E2E_SOURCE_DIR "/scripts/run-agent.sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::map<std::string, std::string> env = {
      {"DISPLAY", desk.display_name()},
      {"WAYLAND_DISPLAY", ""},
      {"GDK_BACKEND", "x11"},
      // The agent makes its own session bus (dbus-run-session), as on a
      // machine without one.
      {"DBUS_SESSION_BUS_ADDRESS", ""},
      {"XDG_CONFIG_HOME", ""},
      {"XDG_RUNTIME_DIR", ""},
      {"KAVLUD_HOST_SESSION", ""},
      {"KAVLUD_HOST_VISIBLE", ""},
      {"KAVLUD_RUN_DIR", run_dir_.string()},
      {"KAVLUD_AGENT", KAVLUD_E2E_AGENT},
      {"KAVLUD_SERVICE_URL", service.url},
      {"KAVLUD_SERVICE_CA", service.ca.string()},
      // The program's own web view rendering (shared-memory buffers, as
      // Xvfb has no DMA-BUF path), so the remote view's native picture
      // shows through the page; and there is no accessibility bus.
      {"WEBKIT_DISABLE_DMABUF_RENDERER", ""},
      {"WEBKIT_DMABUF_RENDERER_FORCE_SHM", ""},
      {"NO_AT_BRIDGE", "1"},
      {"LANG", "C.UTF-8"},
      // The host offers the route probe's LAN address unless a test names
      // one (the test copy of the program reads it).
      {"KAVLUD_TEST_LAN_ADDRESS", ""},
  };
  for (const auto& [name, value] : extra_env) env[name] = value;
  program_ = std::make_unique<Program>(argv, env, desk.dir() / (desk.name() + "-agent.log"));
}

std::filesystem::path Agent::config_file() const { return run_dir_ / "config" / "kavlud" / "config.json"; }

nlohmann::json Agent::saved() const {
  std::ifstream in(config_file());
  nlohmann::json config = nlohmann::json::parse(in, nullptr, false);
  return config.is_discarded() ? nlohmann::json::object() : config;
}

std::optional<ShownWindow> Desk::window_titled(std::string_view title) {
  for (const ShownWindow& window : windows())
    if (window.title == title) return window;
  return std::nullopt;
}

std::optional<Rect> Agent::wait_for_window(std::chrono::milliseconds limit) {
  std::optional<Rect> window;
  wait_until(
      [&] {
        // Where the window manager put it, once it is drawn (a window that
        // has only just mapped is still black).
        const auto main = desk_.window_titled(kMainWindowTitle);
        if (main && main->visible && main->area.width > 200 && main->area.height > 200) {
          const Rect drawn = desk_.screenshot().crop(main->area).bounds_unlike({0, 0, 0});
          if (drawn.width > 200 && drawn.height > 200) window = main->area;
        }
        return window.has_value() || !program_->running();
      },
      limit, 250ms);
  return window;
}

}  // namespace kavlud::e2e
