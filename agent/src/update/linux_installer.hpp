#pragma once
// The Linux end of the self-update: which package this copy came from, how
// a verified release replaces it (the distribution's package manager through
// pkexec, or the AppImage file swapped in place), and the relaunch.
//
// Every privileged step is a fixed script given to "/bin/sh -c" through
// "/usr/bin/pkexec"; its values arrive as positional parameters quoted by
// shell_quote, never as part of its commands, and the script sets its own
// PATH and checks a root-owned copy of what it installs.

#include "platform/child_process.hpp"
#include "platform/environment.hpp"
#include "update/installer.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavlud::update {

inline constexpr std::string_view kNoSupportedInstallation =
    "Automatic updates require an installed DEB/RPM or a running AppImage.";
inline constexpr std::string_view kFileChangedAfterDownload = "File changed after download";
inline constexpr std::string_view kFileChangedDuringInstallation = "File changed during installation";

// The body of the package script (after its "set -- ...;" line).
extern const std::string_view kPackageScriptBody;
// The body of the AppImage script.
extern const std::string_view kAppImageScriptBody;

// The architecture word of this build ("x86_64", "aarch64"), none for an
// architecture no release is published for.
[[nodiscard]] std::optional<std::string_view> build_architecture();

// `text` in single quotes, each "'" written as "'\''": one shell word that
// holds the text byte for byte.
[[nodiscard]] std::string shell_quote(std::string_view text);

// "set -- <each argument quoted>;\n" followed by `body`.
[[nodiscard]] std::string privileged_script(const std::vector<std::string>& args, std::string_view body);

// The lower-case hexadecimal SHA-256 of the file, or the OS error text.
[[nodiscard]] std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path);

// Whether the file starts as an AppImage does: an ELF header with the
// AppImage magic "AI" and type 1 or 2 at byte 8.
[[nodiscard]] bool is_appimage_file(const std::filesystem::path& path);

// Runs a prepared privileged command to its end: success, the OS error text
// when it cannot start, or "Installation canceled or incomplete (<status>):
// <its standard error, at most 2,000 characters>".
[[nodiscard]] std::expected<void, std::string> installation_failed_error(platform::ProgramRunner& runner,
                                                                         const platform::ProgramCall& call);

struct LinuxInstallerOptions {
  std::string platform = "linux";
  // none: no update is offered for this build.
  std::optional<std::string> architecture = build_architecture() ? std::optional<std::string>(*build_architecture())
                                                                 : std::nullopt;
  // Where the running executable is found (a link to it).
  std::filesystem::path self_exe = "/proc/self/exe";
  std::string dpkg_query = "/usr/bin/dpkg-query";
  std::string rpm = "/usr/bin/rpm";
  std::string pkexec = "/usr/bin/pkexec";
  std::string shell = "/bin/sh";
  // The package queries, and the privileged command with its prompt and
  // the package manager's run.
  std::chrono::milliseconds query_limit{10'000};
  std::chrono::milliseconds install_limit{30 * 60'000};
  // The process the relaunch shell waits for; none: this one.
  std::optional<std::uint32_t> relaunch_after_pid;
  // Whether the privileged scripts go through pkexec. A process that runs
  // as root already runs them with the shell directly.
  bool elevate = true;
  // A folder with a dpkg database of its own that the program was installed
  // into instead of the system (the whole-program tests): the package test
  // asks that database, and the package script installs there with
  // "dpkg --root" instead of apt-get into the system.
  std::optional<std::filesystem::path> package_root;
};

// The installer as this build runs it: pkexec unless the process is root
// already (build_settings.cpp; a test copy of the program may also name a
// package root).
[[nodiscard]] LinuxInstallerOptions default_installer_options();

// The package script for a program installed under a package root: the same
// checks, with "dpkg --root=$4 -i" in place of apt-get.
[[nodiscard]] std::string package_root_script_body();

class LinuxPackageInstaller final : public PackageInstaller {
 public:
  // `runner` and `env` must outlive the installer.
  LinuxPackageInstaller(platform::ProgramRunner& runner, const platform::Environment& env, LinuxInstallerOptions options = {});

  // deb, rpm or appimage. APPIMAGE counts only when it names an AppImage
  // file and this program runs from inside the image that APPDIR names;
  // otherwise it is passed over and the package tests decide.
  std::expected<InstallTarget, std::string> detect_install_kind() override;
  std::expected<void, std::string> install_downloaded_package(const InstallTarget& target, const Release& release,
                                                              const std::filesystem::path& downloaded) override;
  // "/bin/sh -c <wait, then exec the program with --after-update>
  // kavlud-relaunch <pid> <path>", detached, without the KAVLUD_HOST_*
  // variables, in the temporary folder.
  std::expected<void, std::string> relaunch_after_update(const InstallTarget& target) override;

  // Swaps the AppImage: directly when its folder may be written, through
  // pkexec when permission is denied.
  [[nodiscard]] std::expected<void, std::string> replace_appimage(const std::filesystem::path& staged,
                                                                  const std::filesystem::path& downloaded,
                                                                  const Release& release, const InstallTarget& target);

  [[nodiscard]] const LinuxInstallerOptions& options() const noexcept { return options_; }

 private:
  [[nodiscard]] std::optional<std::filesystem::path> trusted_appimage(const std::filesystem::path& exe) const;
  [[nodiscard]] platform::ProgramCall privileged_call(const std::string& script) const;

  platform::ProgramRunner& runner_;
  const platform::Environment& env_;
  LinuxInstallerOptions options_;
};

// The temporary folder: TMPDIR when set, else /tmp.
[[nodiscard]] std::filesystem::path temporary_folder(const platform::Environment& env);

}  // namespace kavlud::update
