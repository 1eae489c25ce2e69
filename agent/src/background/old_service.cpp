#include "background/old_service.hpp"

#include "common/channel.hpp"
#include "common/log.hpp"
#include "common/user_files.hpp"
#include "platform/text.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <thread>

namespace kavlud::background {
namespace {

constexpr std::string_view kHostUnit = "kavlud-host.service";
constexpr std::string_view kGreeterUnit = "kavlud-gdm-xorg.service";
constexpr std::string_view kHostUnitFile = "/etc/systemd/system/kavlud-host.service";
constexpr std::string_view kGreeterUnitFile = "/etc/systemd/system/kavlud-gdm-xorg.service";
constexpr std::array<std::string_view, 4> kDropIns = {
    "/etc/sddm.conf.d/99-kavlud-prelogin.conf",
    "/etc/sddm.conf.d/90-kavlud-prelogin.conf",
    "/etc/sddm.conf.d/90-kavlud-x11.conf",
    "/etc/sddm.conf.d/99-kavlud-x11.conf",
};
constexpr std::string_view kMarker = "Managed by Kavlud";
constexpr std::string_view kHostStateFile = "/etc/kavlud/host-state.json";
// Drop-ins are a few lines; anything far larger is not one of ours.
constexpr std::size_t kMaxDropInBytes = 1 << 20;

// Letters, digits and "/._-" (and ":" in a search path) go into the script
// as they are.
bool safe_text(std::string_view text, bool search_path = false) {
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                    c == '.' || c == '_' || c == '-' || (search_path && c == ':');
    if (!ok) return false;
  }
  return true;
}

std::string under(const OldServiceLayout& layout, std::string_view path) { return layout.root_prefix + std::string(path); }

// The path can be looked at, links followed (a dangling link is absent).
bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

bool drop_in_is_ours(const std::string& path) {
  auto text = read_file_bounded(path, kMaxDropInBytes);
  return text && platform::is_valid_utf8(*text) && text->find(kMarker) != std::string::npos;
}

void log_failure(const std::string& error) { log_line("agent", "obsolete Linux service cleanup failed: " + error); }

}  // namespace

bool unit_is_loaded(platform::ProgramRunner& runner, const OldServiceLayout& layout, std::string_view unit) {
  platform::ProgramCall call;
  call.program = layout.systemctl;
  call.args = {"show", std::string(unit), "--property=LoadState", "--value"};
  call.time_limit = layout.query_limit;
  auto result = runner.run(call);
  if (!result || !result->exit.success()) return false;
  const std::string text = platform::to_utf8_lossy(result->out);
  return platform::trim_white_space(text) != "not-found";
}

bool old_install_present(platform::ProgramRunner& runner, const OldServiceLayout& layout) {
  if (exists(under(layout, kHostUnitFile)) || exists(under(layout, kGreeterUnitFile)) ||
      exists(under(layout, kHostStateFile))) {
    return true;
  }
  for (const auto drop_in : kDropIns) {
    if (drop_in_is_ours(under(layout, drop_in))) return true;
  }
  return unit_is_loaded(runner, layout, kHostUnit) || unit_is_loaded(runner, layout, kGreeterUnit);
}

std::expected<std::string, std::string> cleanup_script(const OldServiceLayout& layout) {
  if (!safe_text(layout.root_prefix) || !safe_text(layout.script_path, true)) {
    return std::unexpected("the clean-up layout holds characters a script cannot take as they are");
  }
  const std::string host_unit(kHostUnit);
  const std::string greeter_unit(kGreeterUnit);
  auto p = [&](std::string_view path) { return under(layout, path); };
  std::string drop_ins;
  for (const auto d : kDropIns) drop_ins += " " + p(d);
  const std::string lines[] = {
      "set -eu",
      "PATH=" + layout.script_path,
      "export PATH",
      "systemctl stop " + host_unit + " 2>/dev/null || true",
      "systemctl disable " + host_unit + " 2>/dev/null || true",
      "systemctl stop " + greeter_unit + " 2>/dev/null || true",
      "systemctl disable " + greeter_unit + " 2>/dev/null || true",
      "rm -f " + p(kHostUnitFile) + " " + p(kGreeterUnitFile),
      "rm -f " + p("/etc/systemd/system/multi-user.target.wants/") + host_unit,
      "rm -f " + p("/etc/systemd/system/graphical.target.wants/") + greeter_unit,
      "for override in" + drop_ins + "; do",
      "  if [ -f \"$override\" ] && grep -Fq '" + std::string(kMarker) + "' \"$override\"; then",
      "    rm -f \"$override\"",
      "  fi",
      "done",
      "rm -f " + p(kHostStateFile),
      "rmdir " + p("/etc/kavlud") + " 2>/dev/null || true",
      "rm -rf " + p("/run/kavlud/greeter") + " " + p("/run/kavlud/handoff"),
      "systemctl daemon-reload 2>/dev/null || true",
      "systemctl reset-failed " + host_unit + " " + greeter_unit + " 2>/dev/null || true",
  };
  std::string script;
  for (const auto& line : lines) script += line + "\n";
  return script;
}

std::expected<CleanupOutcome, std::string> cleanup_old_linux_service(platform::ProgramRunner& runner,
                                                                     const OldServiceLayout& layout,
                                                                     std::uint32_t effective_uid) {
  if (!old_install_present(runner, layout)) return CleanupOutcome::not_present;
  auto script = cleanup_script(layout);
  if (!script) return std::unexpected("Could not start cleanup of the old Linux service: " + script.error());
  platform::ProgramCall call;
  if (effective_uid != 0) {
    call.program = layout.pkexec;
    call.args = {layout.shell, "-c", *script};
  } else {
    call.program = layout.shell;
    call.args = {"-c", *script};
  }
  call.output = platform::ProgramCall::Output::inherit;
  call.inherit_stdin = true;
  call.time_limit = layout.cleanup_limit;
  auto result = runner.run(call);
  if (!result) return std::unexpected("Could not start cleanup of the old Linux service: " + result.error());
  if (result->exit.success()) return CleanupOutcome::removed;
  const int code = result->exit.kind == platform::ProgramExit::Kind::exited ? result->exit.code : -1;
  return std::unexpected("Cleanup of the old Linux service exited with code " + std::to_string(code) + ".");
}

OldServiceCleanup::OldServiceCleanup(platform::ProgramRunner& runner, OldServiceLayout layout)
    : runner_(runner), layout_(std::move(layout)) {}

void OldServiceCleanup::check_at_start() {
  if (checked_.exchange(true)) return;
  if (!old_install_present(runner_, layout_)) return;
  pending_.store(true);
  log_line("agent",
           "an older Kavlud system service is still installed; it is removed when you confirm it in the main window");
}

boost::asio::awaitable<std::expected<CleanupOutcome, std::string>> OldServiceCleanup::run_confirmed() {
  using Outcome = std::expected<CleanupOutcome, std::string>;
  if (running_.exchange(true)) co_return Outcome(std::unexpected("The old Linux service is already being removed."));
  auto [tx, rx] = make_channel<Outcome>(1);
  try {
    // Detached: the prompt may outlive the application, and the runtime's
    // pool must not wait for it when it stops.
    std::thread([this, tx = std::move(tx)]() mutable {
      Outcome outcome = cleanup_old_linux_service(runner_, layout_, static_cast<std::uint32_t>(::geteuid()));
      if (!outcome) log_failure(outcome.error());
      if (outcome) pending_.store(false);
      running_.store(false);
      (void)tx.try_send(std::move(outcome));
    }).detach();
  } catch (const std::system_error& error) {
    running_.store(false);
    co_return Outcome(std::unexpected(std::string("Could not start cleanup of the old Linux service: ") + error.what()));
  }
  std::optional<Outcome> outcome = co_await rx.receive();
  if (!outcome) co_return Outcome(std::unexpected("Cleanup of the old Linux service ended without an answer."));
  co_return std::move(*outcome);
}

OldServiceCleanup& old_service_cleanup() {
  // Never destroyed: a detached clean-up thread may still use it at exit.
  static auto* instance = new OldServiceCleanup(platform::system_program_runner(), OldServiceLayout{});
  return *instance;
}

void spawn_old_service_cleanup() { old_service_cleanup().check_at_start(); }

nlohmann::json old_linux_service_status(const OldServiceCleanup& cleanup) {
  return nlohmann::json{{"present", cleanup.pending()}};
}

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> remove_old_linux_service(
    OldServiceCleanup& cleanup, std::string_view window) {
  using Result = std::expected<nlohmann::json, std::string>;
  if (window != "main") co_return Result(std::unexpected("The old Linux service can only be removed from the main window"));
  auto outcome = co_await cleanup.run_confirmed();
  if (!outcome) co_return Result(std::unexpected(std::move(outcome.error())));
  co_return Result(nlohmann::json{{"outcome", *outcome == CleanupOutcome::removed ? "removed" : "not present"}});
}

int remove_linux_background_service_main() {
  auto outcome = cleanup_old_linux_service(platform::system_program_runner(), OldServiceLayout{},
                                           static_cast<std::uint32_t>(::geteuid()));
  if (!outcome) {
    std::fprintf(stderr, "%s\n", outcome.error().c_str());
    return 1;
  }
  std::printf("%s\n", *outcome == CleanupOutcome::removed ? "removed" : "not present");
  return 0;
}

}  // namespace kavlud::background
