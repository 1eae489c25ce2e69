#pragma once
// Start at login through an XDG autostart entry: a desktop file in the
// user's autostart folder that runs the program with its launch arguments
// ("--background"). Enable writes it, disable removes it, the query says
// whether it is there.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kavlud::shell {

class Autostart {
 public:
  // The entry `<autostart_dir>/<name>.desktop` starting `executable` with
  // `args`.
  Autostart(std::filesystem::path autostart_dir, std::string name, std::string executable,
            std::vector<std::string> args);
  // For this user and program: "$XDG_CONFIG_HOME/autostart" (or
  // "~/.config/autostart"), the AppImage when run from one, else this
  // executable. None when the user has no configuration folder.
  [[nodiscard]] static std::optional<Autostart> for_current_user(std::string name, std::vector<std::string> args);

  [[nodiscard]] std::expected<void, std::string> enable() const;
  [[nodiscard]] std::expected<void, std::string> disable() const;
  [[nodiscard]] std::expected<bool, std::string> is_enabled() const;

  [[nodiscard]] const std::filesystem::path& file() const { return file_; }
  // The desktop file's text.
  [[nodiscard]] std::string desktop_entry() const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path file_;
  std::string name_;
  std::string executable_;
  std::vector<std::string> args_;
};

// One argument of an Exec line, quoted by the desktop-entry rules when it
// needs it, and escaped for the file's string values.
[[nodiscard]] std::string desktop_exec_argument(const std::string& arg);

}  // namespace kavlud::shell
