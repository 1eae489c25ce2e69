#pragma once

#include <string_view>

namespace kavlud::app {

// The area of the program's own diagnostic lines ("kavlud-agent: ...").
inline constexpr std::string_view kArea = "agent";

}  // namespace kavlud::app
