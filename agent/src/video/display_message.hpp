#pragma once
// The host's display records and the three messages both sides exchange about
// displays, as they travel in display-message relay frames: compact JSON,
// keys in a fixed order. The reader takes bytes from the peer and bounds them.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace kavlud::video {

struct DisplayInfo {
  std::uint32_t index = 0;  // position in the host's list, from 0
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t origin_x = 0;  // desktop coordinates of the left edge
  std::int32_t origin_y = 0;
  std::string label;  // "Display {index + 1}"
  bool primary = false;

  friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;
};

// "Display 1" for index 0.
[[nodiscard]] std::string display_label(std::uint32_t index);

// Viewer to host: send the display list.
struct DisplayListRequest {
  friend bool operator==(const DisplayListRequest&, const DisplayListRequest&) = default;
};

// Host to viewer: the displays, the captured one, the lock state and the
// lowest frame sequence the viewer is to show.
struct DisplayList {
  std::vector<DisplayInfo> displays;
  std::uint32_t active = 0;
  bool screen_locked = false;
  std::optional<std::uint32_t> frame_sequence_floor;

  friend bool operator==(const DisplayList&, const DisplayList&) = default;
};

// Viewer to host: capture this display.
struct SelectDisplay {
  std::uint32_t index = 0;

  friend bool operator==(const SelectDisplay&, const SelectDisplay&) = default;
};

using DisplayMessage = std::variant<DisplayListRequest, DisplayList, SelectDisplay>;

// Reads one message (object form, or the array form with the tag first).
// Errors: "Invalid display message: {reason}".
[[nodiscard]] std::expected<DisplayMessage, std::string> parse_display_message(std::span<const std::uint8_t> bytes);

// Writes compact JSON, "type" first. Errors: "Could not serialize display:
// {reason}" (a label that is not UTF-8).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> build_display_message(
    const DisplayMessage& message);

}  // namespace kavlud::video
