#pragma once
// The front end compiled into the program: generated at build time from the
// files under web/ (and the generated assets other build code registers) by
// the asset embed step.

#include "shell/assets.hpp"

namespace kavlud::app {

[[nodiscard]] const shell::EmbeddedAssetTable& embedded_assets();

}  // namespace kavlud::app
