#include "wallpaper/wallpaper_thumbnail.hpp"

#include "common/notifier.hpp"
#include "common/runtime.hpp"
#include "common/user_files.hpp"
#include "platform/text.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <fstream>
#include <memory>

namespace kavlud::wallpaper {
namespace {

using platform::trim_white_space;

// The KDE applet file holds a few kilobytes.
constexpr std::size_t kMaxKdeConfigBytes = std::size_t{4} << 20;

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool contains_any(std::string_view name, std::initializer_list<std::string_view> words) {
  for (const auto w : words) {
    if (name.find(w) != std::string_view::npos) return true;
  }
  return false;
}

bool gnome_like(std::string_view name) { return contains_any(name, {"gnome", "unity", "cinnamon", "mate"}); }

std::string_view strip_quotes(std::string_view text) {
  while (!text.empty() && (text.front() == '\'' || text.front() == '"')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '\'' || text.back() == '"')) text.remove_suffix(1);
  return text;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


bool names_regular_file(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// What a system program printed: absent when it could not start,
// unsuccessful when it failed.
struct Printed {
  bool started = false;
  bool success = false;
  std::string out;
};

Printed run_program(const WallpaperSources& sources, std::string program, std::vector<std::string> args) {
  platform::ProgramCall call;
  call.program = std::move(program);
  call.args = std::move(args);
  call.search_path = sources.env.get("PATH");
  call.time_limit = sources.limits.program_limit;
  call.kill_grace = std::chrono::milliseconds(200);
  call.max_output = std::size_t{64} << 10;
  auto result = sources.runner.run(call);
  if (!result) return {};
  return Printed{true, result->exit.success() && !result->exit.timed_out,
                 platform::to_utf8_lossy(result->out)};
}

std::optional<std::filesystem::path> regular_file_from(std::string_view value) {
  auto path = uri_to_local_path(platform::trim_white_space(value));
  if (path && names_regular_file(*path)) return path;
  return std::nullopt;
}

std::optional<std::filesystem::path> home_dir(const platform::Environment& env) {
  if (auto home = env.get("HOME"); home && !home->empty()) return std::filesystem::path(*home);
  std::array<char, 4096> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

const char* loader_for(const std::filesystem::path& path) {
  const std::string ext = ascii_lower(path.extension().string());
  static constexpr std::pair<std::string_view, const char*> kLoaders[] = {
      {".png", "png"},  {".apng", "png"}, {".jpg", "jpeg"}, {".jpeg", "jpeg"}, {".jfif", "jpeg"},
      {".gif", "gif"},  {".webp", "webp"}, {".tif", "tiff"}, {".tiff", "tiff"}, {".bmp", "bmp"},
      {".ico", "ico"},  {".tga", "tga"},  {".pbm", "pnm"},  {".pgm", "pnm"},   {".ppm", "pnm"},
      {".pnm", "pnm"},  {".pam", "pnm"},
  };
  for (const auto& [e, loader] : kLoaders) {
    if (ext == e) return loader;
  }
  return nullptr;
}

struct ObjectUnref {
  void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
using PixbufPtr = std::unique_ptr<GdkPixbuf, ObjectUnref>;

struct SizeCheck {
  std::size_t max_bytes = 0;
  bool too_large = false;
};

void on_size_prepared(GdkPixbufLoader* loader, gint width, gint height, gpointer user) {
  auto* check = static_cast<SizeCheck*>(user);
  const auto bytes = static_cast<std::uint64_t>(std::max(width, 0)) * static_cast<std::uint64_t>(std::max(height, 0)) * 4;
  if (bytes > check->max_bytes) {
    check->too_large = true;
    // Decode nothing of it.
    gdk_pixbuf_loader_set_size(loader, 1, 1);
  }
}

// The file decoded with the loader its extension names, never beyond the
// limits.
PixbufPtr decode(const std::filesystem::path& path, const char* type, const WallpaperLimits& limits) {
  auto bytes = read_file_bounded(path, limits.max_file_bytes);
  if (!bytes) return nullptr;
  GError* error = nullptr;
  std::unique_ptr<GdkPixbufLoader, ObjectUnref> loader(gdk_pixbuf_loader_new_with_type(type, &error));
  if (!loader) {
    g_clear_error(&error);
    return nullptr;
  }
  SizeCheck check{limits.max_decoded_bytes, false};
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &check);
  const bool written = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes->data()),
                                               bytes->size(), &error) != FALSE;
  g_clear_error(&error);
  const bool closed = gdk_pixbuf_loader_close(loader.get(), &error) != FALSE;
  g_clear_error(&error);
  if (!written || !closed || check.too_large) return nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (pixbuf == nullptr) return nullptr;
  return PixbufPtr(GDK_PIXBUF(g_object_ref(pixbuf)));
}

RgbImage to_rgb(GdkPixbuf* pixbuf) {
  RgbImage image;
  image.width = gdk_pixbuf_get_width(pixbuf);
  image.height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
  const guchar* data = gdk_pixbuf_read_pixels(pixbuf);
  const auto width = static_cast<std::size_t>(image.width);
  image.pixels.resize(width * static_cast<std::size_t>(image.height) * 3);
  for (int y = 0; y < image.height; ++y) {
    const guchar* row = data + static_cast<std::size_t>(y) * stride;
    std::uint8_t* out = image.pixels.data() + static_cast<std::size_t>(y) * width * 3;
    for (std::size_t x = 0; x < width; ++x) {
      const guchar* px = row + x * static_cast<std::size_t>(channels);
      out[x * 3] = px[0];
      out[x * 3 + 1] = channels >= 3 ? px[1] : px[0];
      out[x * 3 + 2] = channels >= 3 ? px[2] : px[0];
    }
  }
  return image;
}

PixbufPtr wrap(const RgbImage& image) {
  GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
  PixbufPtr pixbuf(gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, FALSE, 8, image.width, image.height,
                                             image.width * 3));
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace

std::string detect_desktop_family(const platform::Environment& env) {
  for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION"}) {
    if (auto value = env.get(name); value && platform::is_valid_utf8(*value)) return ascii_lower(*value);
  }
  return {};
}

std::optional<std::filesystem::path> uri_to_local_path(std::string_view value) {
  const std::string_view text = strip_quotes(platform::trim_white_space(value));
  if (text.empty()) return std::nullopt;
  if (!text.starts_with("file://")) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    return std::filesystem::path(std::string(text));
  }
  const std::string_view rest = text.substr(7);
  std::string bytes;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size() && hex_value(rest[i + 1]) >= 0 && hex_value(rest[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(rest[i + 1]) * 16 + hex_value(rest[i + 2]));
      i += 2;
    } else {
      bytes += rest[i];
    }
  }
  // A NUL would cut the path short wherever it is handed to the system.
  if (bytes.find('\0') != std::string::npos) return std::nullopt;
  const std::string decoded = platform::to_utf8_lossy(bytes);
  std::string_view path = decoded;
  if (path.starts_with("localhost/")) {
    path.remove_prefix(9);
  } else if (!path.starts_with('/')) {
    if (const auto slash = path.find('/'); slash != std::string_view::npos) path.remove_prefix(slash);
  }
  return std::filesystem::path(std::string(path));
}

std::optional<Rgb> parse_background_color(std::string_view text) {
  // Tokens are separated by runs of white space (any Unicode White_Space
  // code point), commas and semicolons.
  auto separator_at = [&](std::size_t at) -> std::size_t {
    if (text[at] == ',' || text[at] == ';') return 1;
    for (std::size_t n = 1; n <= 3 && at + n <= text.size(); ++n) {
      if (platform::trim_white_space(text.substr(at, n)).empty()) return n;
    }
    return 0;
  };
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t sep = separator_at(pos);
    if (sep == 0) {
      ++pos;
      continue;
    }
    if (pos > start) tokens.push_back(text.substr(start, pos - start));
    pos += sep;
    start = pos;
  }
  if (start < text.size()) tokens.push_back(text.substr(start));
  if (tokens.size() < 3) return std::nullopt;
  std::array<std::uint8_t, 3> channels{};
  for (std::size_t i = 0; i < 3; ++i) {
    std::string_view t = tokens[i];
    if (t.starts_with('+')) t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : t) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65'535) return std::nullopt;
    }
    channels[i] = static_cast<std::uint8_t>(std::min<std::uint32_t>(value, 255));
  }
  return Rgb{channels[0], channels[1], channels[2]};
}

Rgb primary_color_from(std::string_view output) {
  std::string_view value = platform::trim_white_space(output);
  while (!value.empty() && value.front() == '\'') value.remove_prefix(1);
  while (!value.empty() && value.back() == '\'') value.remove_suffix(1);
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  value = platform::trim_white_space(value);
  if (value.empty()) return kDefaultBackground;
  if (value.front() == '#') {
    std::array<int, 6> d{};
    const std::size_t digits = value.size() - 1;
    if (digits != 3 && digits != 6) return kDefaultBackground;
    for (std::size_t i = 0; i < digits; ++i) {
      d[i] = hex_value(value[i + 1]);
      if (d[i] < 0) return kDefaultBackground;
    }
    if (digits == 3) {
      return Rgb{static_cast<std::uint8_t>(d[0] * 17), static_cast<std::uint8_t>(d[1] * 17),
                 static_cast<std::uint8_t>(d[2] * 17)};
    }
    return Rgb{static_cast<std::uint8_t>(d[0] * 16 + d[1]), static_cast<std::uint8_t>(d[2] * 16 + d[3]),
               static_cast<std::uint8_t>(d[4] * 16 + d[5])};
  }
  for (const std::string_view prefix : {std::string_view("rgba("), std::string_view("rgb(")}) {
    if (value.starts_with(prefix) && value.ends_with(')') && value.size() > prefix.size()) {
      auto color = parse_background_color(value.substr(prefix.size(), value.size() - prefix.size() - 1));
      return color.value_or(kDefaultBackground);
    }
  }
  return kDefaultBackground;
}

std::pair<int, int> thumbnail_size(int width, int height) {
  const int longest = std::max(width, height);
  if (longest <= kThumbnailLongestSide) return {width, height};
  const float factor = static_cast<float>(kThumbnailLongestSide) / static_cast<float>(longest);
  auto scaled = [factor](int side) {
    return std::max(1, static_cast<int>(std::lround(static_cast<float>(side) * factor)));
  };
  return {scaled(width), scaled(height)};
}

std::optional<std::filesystem::path> gnome_wallpaper_path(const WallpaperSources& sources) {
  for (const char* key : {"picture-uri-dark", "picture-uri"}) {
    const Printed printed = run_program(sources, "gsettings", {"get", "org.gnome.desktop.background", key});
    if (!printed.started) return std::nullopt;
    if (!printed.success) continue;
    if (auto path = regular_file_from(printed.out)) return path;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> xfce_wallpaper_path(const WallpaperSources& sources) {
  const Printed listing = run_program(sources, "xfconf-query", {"-c", "xfce4-desktop", "-p", "/backdrop", "-l"});
  if (!listing.started || !listing.success) return std::nullopt;
  for (const auto raw : platform::split_lines(listing.out)) {
    const std::string_view property = platform::trim_white_space(raw);
    if (!property.ends_with("/last-image") && !property.ends_with("/image-path")) continue;
    const Printed value =
        run_program(sources, "xfconf-query", {"-c", "xfce4-desktop", "-p", std::string(property)});
    if (!value.started) return std::nullopt;
    if (!value.success) continue;
    if (auto path = regular_file_from(value.out)) return path;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> kde_wallpaper_path(const WallpaperSources& sources) {
  const auto home = home_dir(sources.env);
  if (!home) return std::nullopt;
  auto text = read_file_bounded(*home / ".config/plasma-org.kde.plasma.desktop-appletsrc", kMaxKdeConfigBytes);
  if (!text || !platform::is_valid_utf8(*text)) return std::nullopt;
  std::optional<std::filesystem::path> kept;
  for (const auto raw : platform::split_lines(*text)) {
    const std::string_view line = platform::trim_white_space(raw);
    if (!line.starts_with("Image=") && !line.starts_with("image=")) continue;
    auto path = uri_to_local_path(line.substr(6));
    if (!path) {
      // An empty wallpaper line ends the search, also when an earlier one
      // named a file; a value with a NUL counts as such a line.
      return std::nullopt;
    }
    if (names_regular_file(*path)) kept = std::move(path);
  }
  return kept;
}

std::optional<std::string> encode_thumbnail_jpeg(const RgbImage& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 3) {
    return std::nullopt;
  }
  PixbufPtr pixbuf = wrap(image);
  if (!pixbuf) return std::nullopt;
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  const std::string quality = std::to_string(kJpegQuality);
  const bool saved = gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, "jpeg", &error, "quality",
                                               quality.c_str(), static_cast<char*>(nullptr)) != FALSE;
  g_clear_error(&error);
  if (!saved || buffer == nullptr) return std::nullopt;
  std::string out(buffer, size);
  g_free(buffer);
  if (out.size() < 4 || out.size() > kMaxThumbnailBytes || static_cast<unsigned char>(out[0]) != 0xFF ||
      static_cast<unsigned char>(out[1]) != 0xD8) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> wallpaper_thumbnail(const std::filesystem::path& path, const WallpaperLimits& limits) {
  if (!names_regular_file(path)) return std::nullopt;
  const char* type = loader_for(path);
  if (type == nullptr) return std::nullopt;
  PixbufPtr decoded = decode(path, type, limits);
  if (!decoded) return std::nullopt;
  const auto [width, height] = thumbnail_size(gdk_pixbuf_get_width(decoded.get()), gdk_pixbuf_get_height(decoded.get()));
  // The alpha channel is dropped before scaling, as RGB is what is sent.
  RgbImage rgb = to_rgb(decoded.get());
  decoded.reset();
  if (rgb.width == width && rgb.height == height) return encode_thumbnail_jpeg(rgb);
  PixbufPtr full = wrap(rgb);
  if (!full) return std::nullopt;
  PixbufPtr scaled(gdk_pixbuf_scale_simple(full.get(), width, height, GDK_INTERP_BILINEAR));
  if (!scaled) return std::nullopt;
  return encode_thumbnail_jpeg(to_rgb(scaled.get()));
}

std::string solid_color_thumbnail(Rgb color) {
  RgbImage image{16, 10, {}};
  image.pixels.reserve(480);
  for (int i = 0; i < 160; ++i) {
    image.pixels.push_back(color.red);
    image.pixels.push_back(color.green);
    image.pixels.push_back(color.blue);
  }
  return encode_thumbnail_jpeg(image).value_or(std::string());
}

std::optional<std::string> detect_wallpaper(const WallpaperSources& sources) {
  const std::string name = detect_desktop_family(sources.env);
  std::optional<std::filesystem::path> path;
  if (gnome_like(name)) path = gnome_wallpaper_path(sources);
  if (!path && contains_any(name, {"kde", "plasma"})) path = kde_wallpaper_path(sources);
  if (!path && contains_any(name, {"xfce"})) path = xfce_wallpaper_path(sources);
  if (!path) path = gnome_wallpaper_path(sources);
  if (!path) path = kde_wallpaper_path(sources);
  if (!path) path = xfce_wallpaper_path(sources);
  if (path) {
    if (auto thumbnail = wallpaper_thumbnail(*path, sources.limits)) return thumbnail;
  }
  Rgb color = kDefaultBackground;
  if (gnome_like(detect_desktop_family(sources.env))) {
    const Printed printed = run_program(sources, "gsettings", {"get", "org.gnome.desktop.background", "primary-color"});
    if (printed.started && printed.success) color = primary_color_from(printed.out);
  }
  return solid_color_thumbnail(color);
}

std::string background_thumbnail_jpeg(const WallpaperSources& sources) {
  if (auto found = detect_wallpaper(sources)) return std::move(*found);
  return solid_color_thumbnail(kDefaultBackground);
}

std::string background_thumbnail_jpeg() {
  const WallpaperSources sources{platform::process_environment(), platform::system_program_runner()};
  return background_thumbnail_jpeg(sources);
}

ThumbnailCache::ThumbnailCache(Make make, std::chrono::milliseconds lifetime)
    : make_(std::move(make)), lifetime_(lifetime), done_(std::make_unique<Notifier>()) {}

ThumbnailCache::~ThumbnailCache() = default;

boost::asio::awaitable<std::string> ThumbnailCache::thumbnail(Runtime& runtime) {
  for (;;) {
    Notifier::Ticket ticket = 0;
    {
      std::lock_guard lock(mutex_);
      if (cached_ && std::chrono::steady_clock::now() - cached_->first < lifetime_) co_return cached_->second;
      if (!in_flight_) {
        in_flight_ = true;
        break;
      }
      ticket = done_->ticket();
    }
    co_await done_->wait(ticket);
  }
  std::string bytes;
  try {
    auto job = [this] { return make_(); };
    bytes = co_await runtime.run_blocking(std::move(job));
  } catch (...) {
    bytes.clear();
  }
  {
    std::lock_guard lock(mutex_);
    cached_.emplace(std::chrono::steady_clock::now(), bytes);
    in_flight_ = false;
  }
  done_->notify_all();
  co_return bytes;
}

}  // namespace kavlud::wallpaper
