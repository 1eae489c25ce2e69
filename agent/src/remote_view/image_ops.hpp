#pragma once
// Image work of the remote view on RGBA pictures (R, G, B, A per pixel, rows
// without padding): the SAS blur, PNG and JPEG encoding and the screenshot
// file. gdk-pixbuf does the encoding and the thumbnail's resize. The blur's
// area-averaging and triangle resizes and the small Gaussian blur between
// them are our own: gdk-pixbuf's take ten times as long on a full-size
// picture, and the first picture of a session waits for the blur.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kavlud::remote_view {

// The picture reduced so that its longer side is 256 pixels (area
// averaging), blurred with sigma 1.2 and scaled back to width x height
// (triangle filter). None for an empty or short picture.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> blur_rgba(std::span<const std::uint8_t> rgba,
                                                                 std::uint32_t width, std::uint32_t height);

// The size the blur reduces a picture to: max(1, round(side * 256 / longer)).
struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};
[[nodiscard]] ImageSize blur_working_size(std::uint32_t width, std::uint32_t height);
// The JPEG thumbnail's size: the picture's own up to 160 on the longer side.
[[nodiscard]] ImageSize thumbnail_size(std::uint32_t width, std::uint32_t height);

// Errors: "Could not encode PNG: {}".
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_png(std::span<const std::uint8_t> rgba,
                                                                              std::uint32_t width,
                                                                              std::uint32_t height);
// Scaled to thumbnail_size, alpha dropped, quality 72. Errors: "Could not
// encode thumbnail: {}".
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg_thumbnail(
    std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);

// The user's Downloads folder (the XDG user directory DOWNLOAD), else the
// home folder; none when neither is known.
[[nodiscard]] std::optional<std::string> default_screenshot_folder();
// The local time as "%Y%m%d-%H%M%S".
[[nodiscard]] std::string local_timestamp();

// Writes `png` into `folder` as "kavlud-{timestamp}.png", or with "-2",
// "-3", ... before ".png" when that name is taken: a file is only ever
// created, never replaced. Answers the path. Errors: "Expected PNG",
// "Could not locate the Downloads folder", "Could not save the file: {}".
[[nodiscard]] std::expected<std::string, std::string> save_screenshot_file(const std::optional<std::string>& folder,
                                                                           const std::string& timestamp,
                                                                           std::span<const std::uint8_t> png);

}  // namespace kavlud::remote_view

namespace kavlud::remote_view {

// Whether a picture looks black to the page: short pictures are; a locked
// host screen's never is; otherwise one pixel in 1,024 (every 32nd column of
// every 32nd row) is sampled for lit and bright pixels, mean and spread.
[[nodiscard]] bool is_black_frame(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                                  bool screen_locked);

}  // namespace kavlud::remote_view
