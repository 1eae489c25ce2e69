#pragma once
// The version of this build of the agent, major.minor.patch: what the
// window, the device registration, the reports, "--version" and the update
// check all call the running version. One definition (version.cpp, from the
// project's version), so that they never disagree.

#include <string_view>

namespace kavlud {

[[nodiscard]] std::string_view agent_version() noexcept;

}  // namespace kavlud
