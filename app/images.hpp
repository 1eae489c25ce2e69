#pragma once
// The program's built-in pictures: the tray glyph (44 x 44, white with
// varying alpha) and the default window icon (32 x 32), both RGBA rows top
// to bottom, straight alpha.

#include "platform/platform_profile.hpp"

#include <cstdint>
#include <vector>

namespace kavlud::app {

// The tray picture: two overlapping rounded-square outlines.
[[nodiscard]] std::optional<TrayImage> context_tray_image();
// The default window icon: the same glyph in the brand colour.
[[nodiscard]] const std::vector<std::uint8_t>& default_window_icon();

}  // namespace kavlud::app
