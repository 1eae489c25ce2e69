#pragma once
// The main window's saved position as it is applied when the window is
// shown: pulled onto the monitor it overlaps most (or the one the window is
// on) so that the window can still be grabbed. The window's geometry comes
// from the shell's GTK window and GDK's monitors.

#include "remote_view/window_position.hpp"
#include "shell/shell.hpp"

#include <gtk/gtk.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavlud::app {

// The GTK window of the shell's window `label`, or null. Main thread.
[[nodiscard]] GtkWindow* shell_toplevel(shell::Shell& shell, std::string_view label);

// The process's position state: its suppression deadline keeps the moves
// the program makes itself from being saved back.
[[nodiscard]] remote_view::WindowPositionState& main_window_position();

// The window `label` of the shell as the restore sees it (main thread).
class ShellWindowGeometry final : public remote_view::MainWindowGeometry {
 public:
  ShellWindowGeometry(shell::Shell& shell, std::string label) : shell_(shell), label_(std::move(label)) {}

  std::expected<remote_view::ScreenPoint, std::string> outer_position() override;
  std::expected<remote_view::ScreenPoint, std::string> outer_size() override;
  std::expected<std::vector<remote_view::ScreenRect>, std::string> monitors() override;
  std::expected<std::optional<remote_view::ScreenRect>, std::string> current_monitor() override;
  std::expected<void, std::string> set_position(remote_view::ScreenPoint position) override;

 private:
  shell::Shell& shell_;
  std::string label_;
};

// Applies a saved position to "main" through the restore rule; nothing
// unless both members are stored. Main thread.
void restore_main_window_position(shell::Shell& shell, std::optional<std::int32_t> x, std::optional<std::int32_t> y);

}  // namespace kavlud::app
