#pragma once
// Which window may call what: the program's three permissions (lists of its
// commands), the three capabilities that grant them and the shell's own
// operations to windows, and the allow table resolved from them.

#include "shell/allow_table.hpp"

#include <span>
#include <string_view>

namespace kavlud::app {

struct Permission {
  std::string_view id;
  std::span<const std::string_view> commands;
};

struct Capability {
  std::string_view id;
  std::span<const std::string_view> windows;
  std::span<const std::string_view> webviews;
  std::span<const std::string_view> permissions;      // the program's
  std::span<const std::string_view> shell_operations;  // beyond the default sets
};

[[nodiscard]] std::span<const Permission> program_permissions();
[[nodiscard]] std::span<const Capability> capabilities();
// The shell operations every capability grants (events, window queries).
[[nodiscard]] std::span<const std::string_view> default_shell_operations();

// Every capability's permissions expanded into one grant per command key.
[[nodiscard]] shell::AllowTable resolve_allow_table();

}  // namespace kavlud::app
