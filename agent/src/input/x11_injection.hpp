#pragma once
// X11 injection through libxdo (XTest underneath) on the default display.

#include "input/injector.hpp"

#include <expected>
#include <memory>
#include <string>

namespace kavlud::input {

// A libxdo connection to `display_name` (empty: $DISPLAY) with the
// library's default settings. Fails when the display cannot be opened.
[[nodiscard]] std::expected<std::unique_ptr<X11Injection>, std::string> open_xdo_injection(
    const std::string& display_name = {});

}  // namespace kavlud::input
