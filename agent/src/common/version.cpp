#include "common/version.hpp"

namespace kavlud {

// Only this definition lives in this file: a test copy of the program links
// its own version ahead of the library and so replaces exactly this.
std::string_view agent_version() noexcept { return KAVLUD_AGENT_VERSION; }

}  // namespace kavlud
