#include "shell/url_opener.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/url/parse.hpp>

#include <cctype>
#include <cstring>
#include <thread>

#include "platform/environment.hpp"

extern char** environ;

namespace kavlud::shell {

std::expected<void, std::string> check_external_url(std::string_view url) {
  const std::unexpected<std::string> refused(std::string("Only http and https addresses can be opened."));
  for (const char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return refused;
  }
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return refused;
  std::string scheme(parsed->scheme());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return refused;
  if (!parsed->has_authority() || parsed->host().empty()) return refused;
  return {};
}

ProgramStarter default_program_starter() {
  return [](const std::string& program, const std::vector<std::string>& args) -> std::expected<void, std::string> {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int result = 0;
    {
      // The environment may be changed at start-up by another thread; a
      // child must not see it half changed.
      auto lock = lock_process_environment();
      result = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    }
    if (result != 0) return std::unexpected(program + ": " + std::strerror(result));
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    return {};
  };
}

const std::vector<std::vector<std::string>>& url_opener_programs() {
  static const std::vector<std::vector<std::string>> programs = {
      {"xdg-open"}, {"gio", "open"}, {"gnome-open"}, {"kde-open"}, {"wslview"}};
  return programs;
}

std::expected<void, std::string> open_external_url(std::string_view url, const ProgramStarter& start) {
  if (auto checked = check_external_url(url); !checked) return checked;
  const std::string text(url);
  for (const auto& program : url_opener_programs()) {
    std::vector<std::string> args(program.begin() + 1, program.end());
    args.push_back(text);
    if (start(program.front(), args)) return {};
  }
  return std::unexpected(std::string("no launcher worked, at least one error"));
}

}  // namespace kavlud::shell
