#include "shell/autostart.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/user_files.hpp"
#include "platform/environment.hpp"

namespace kavlud::shell {

Autostart::Autostart(std::filesystem::path autostart_dir, std::string name, std::string executable,
                     std::vector<std::string> args)
    : dir_(std::move(autostart_dir)),
      file_(dir_ / (name + ".desktop")),
      name_(std::move(name)),
      executable_(std::move(executable)),
      args_(std::move(args)) {}

std::optional<Autostart> Autostart::for_current_user(std::string name, std::vector<std::string> args) {
  const auto config = default_user_config_dir();
  if (!config) return std::nullopt;
  std::string executable;
  if (auto appimage = process_environment().get("APPIMAGE"); appimage && !appimage->empty()) {
    executable = *appimage;
  } else {
    std::error_code error;
    executable = std::filesystem::read_symlink("/proc/self/exe", error).string();
    if (error) executable = "kavlud-agent";
  }
  return Autostart(config->parent_path() / "autostart", std::move(name), std::move(executable), std::move(args));
}

std::string desktop_exec_argument(const std::string& arg) {
  const bool plain = !arg.empty() && arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`%=") == std::string::npos;
  std::string quoted;
  if (plain) {
    quoted = arg;
  } else {
    quoted = "\"";
    for (const char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += "\"";
  }
  // The value of a key is itself escaped: backslashes doubled, and a literal
  // percent sign is written twice in Exec.
  std::string out;
  for (const char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Autostart::desktop_entry() const {
  std::string exec = desktop_exec_argument(executable_);
  for (const std::string& arg : args_) exec += " " + desktop_exec_argument(arg);
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=" + name_ + "\n"
         "Comment=" + name_ + " startup script\n"
         "Exec=" + exec + "\n"
         "StartupNotify=false\n"
         "Terminal=false\n";
}

std::expected<void, std::string> Autostart::enable() const {
  std::error_code error;
  std::filesystem::create_directories(dir_, error);
  if (error) return std::unexpected("mkdir " + dir_.string() + ": " + error.message());
  return write_file_atomic(file_, desktop_entry());
}

std::expected<void, std::string> Autostart::disable() const {
  if (::unlink(file_.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected("unlink " + file_.string() + ": " + std::strerror(errno));
  }
  return {};
}

std::expected<bool, std::string> Autostart::is_enabled() const {
  std::error_code error;
  const bool exists = std::filesystem::exists(file_, error);
  if (error) return std::unexpected("stat " + file_.string() + ": " + error.message());
  return exists;
}

}  // namespace kavlud::shell
