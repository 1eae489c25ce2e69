#pragma once
// The host's desktop background as a small JPEG for viewers: the wallpaper
// image the desktop's own settings name (GNOME and its relatives through
// gsettings, Xfce through xfconf-query, KDE Plasma through its applet
// file), decoded with gdk-pixbuf, shrunk to at most 160 pixels and encoded
// at quality 72; else a 16 x 10 patch of the background colour.
//
// Every program run has a time limit, files and decoded images are bounded,
// and requests share one computation at a time with a short cache, so a
// viewer asking again and again costs one thumbnail every few seconds.

#include "platform/child_process.hpp"
#include "platform/environment.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavlud {
class Runtime;
class Notifier;
}  // namespace kavlud

namespace kavlud::wallpaper {

struct Rgb {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

inline constexpr Rgb kDefaultBackground{58, 54, 72};
inline constexpr int kThumbnailLongestSide = 160;
inline constexpr int kJpegQuality = 72;
inline constexpr std::size_t kMaxThumbnailBytes = 262'144;

struct WallpaperLimits {
  // Each run of gsettings or xfconf-query.
  std::chrono::milliseconds program_limit{2'000};
  // The wallpaper file as read from disk, and its pixels once decoded.
  std::size_t max_file_bytes = std::size_t{128} << 20;
  std::size_t max_decoded_bytes = std::size_t{512} << 20;
};

// 8-bit RGB, rows top to bottom without padding.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

// XDG_CURRENT_DESKTOP (even when empty), else DESKTOP_SESSION, else empty;
// ASCII capitals lowered.
[[nodiscard]] std::string detect_desktop_family(const platform::Environment& env);

// A configuration value (a path or a "file://" URI, possibly quoted) as a
// local path; none for an empty value or one that decodes to a NUL byte.
[[nodiscard]] std::optional<std::filesystem::path> uri_to_local_path(std::string_view value);

// The three channels between the parentheses of "rgb(...)"/"rgba(...)".
[[nodiscard]] std::optional<Rgb> parse_background_color(std::string_view text);

// The colour gsettings printed for primary-color; the default colour for
// anything it cannot read.
[[nodiscard]] Rgb primary_color_from(std::string_view output);

// The thumbnail size of a width x height image.
[[nodiscard]] std::pair<int, int> thumbnail_size(int width, int height);

// Where the lookups find their programs and files.
struct WallpaperSources {
  const platform::Environment& env;
  platform::ProgramRunner& runner;
  WallpaperLimits limits{};
};

[[nodiscard]] std::optional<std::filesystem::path> gnome_wallpaper_path(const WallpaperSources& sources);
[[nodiscard]] std::optional<std::filesystem::path> xfce_wallpaper_path(const WallpaperSources& sources);
[[nodiscard]] std::optional<std::filesystem::path> kde_wallpaper_path(const WallpaperSources& sources);

// JPEG of an RGB image at quality 72, when it is 4 to 262,144 bytes long and
// starts FF D8.
[[nodiscard]] std::optional<std::string> encode_thumbnail_jpeg(const RgbImage& image);
// The image file decoded (by its extension), shrunk and encoded.
[[nodiscard]] std::optional<std::string> wallpaper_thumbnail(const std::filesystem::path& path,
                                                             const WallpaperLimits& limits = {});
// A 16 x 10 JPEG of one colour; empty when it cannot be encoded.
[[nodiscard]] std::string solid_color_thumbnail(Rgb color);

// The wallpaper's thumbnail, else the background colour's picture.
[[nodiscard]] std::optional<std::string> detect_wallpaper(const WallpaperSources& sources);
// detect_wallpaper, else the default colour's picture. Blocking.
[[nodiscard]] std::string background_thumbnail_jpeg(const WallpaperSources& sources);
// With the process's environment and real programs.
[[nodiscard]] std::string background_thumbnail_jpeg();

// One thumbnail computation at a time on the blocking pool; requests that
// come while it runs get its result, and so do requests within `lifetime`
// after it. Thread-safe.
class ThumbnailCache {
 public:
  using Make = std::function<std::string()>;
  explicit ThumbnailCache(Make make = [] { return background_thumbnail_jpeg(); },
                          std::chrono::milliseconds lifetime = std::chrono::milliseconds(3'000));
  ThumbnailCache(const ThumbnailCache&) = delete;
  ThumbnailCache& operator=(const ThumbnailCache&) = delete;
  ~ThumbnailCache();

  // The bytes to send; empty when not even the colour picture could be made.
  [[nodiscard]] boost::asio::awaitable<std::string> thumbnail(Runtime& runtime);

 private:
  Make make_;
  std::chrono::milliseconds lifetime_;
  std::mutex mutex_;
  bool in_flight_ = false;
  std::optional<std::pair<std::chrono::steady_clock::time_point, std::string>> cached_;
  std::unique_ptr<Notifier> done_;
};

}  // namespace kavlud::wallpaper
