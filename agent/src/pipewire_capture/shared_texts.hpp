#pragma once
// The log area and the texts every part of the PipeWire capture uses.

#include <string_view>

namespace kavlud::pipewire_capture {

inline constexpr std::string_view log_area = "pipewire";
inline constexpr const char* canceled_text = "Capture startup was canceled";

}  // namespace kavlud::pipewire_capture
