#pragma once
// How the running program is installed and how a verified release is put in
// its place: the three operations the update check and the installation
// call, behind an interface so that command tests use a fake.

#include "update/manifest.hpp"

#include <expected>
#include <filesystem>
#include <string>

namespace kavlud::update {

struct InstallTarget {
  // "<platform>-<architecture>-<kind>", e.g. linux-x86_64-deb.
  std::string target;
  // Canonical: the running executable for deb and rpm, the AppImage file for
  // appimage.
  std::filesystem::path path;
  // "deb", "rpm" or "appimage".
  std::string kind;
  friend bool operator==(const InstallTarget&, const InstallTarget&) = default;
};

class PackageInstaller {
 public:
  virtual ~PackageInstaller() = default;
  // Blocking (runs package queries); call on the blocking pool.
  [[nodiscard]] virtual std::expected<InstallTarget, std::string> detect_install_kind() = 0;
  // Re-checks `downloaded` against the release's SHA-256 and installs it.
  // Blocking for the whole install, the authorisation prompt included.
  [[nodiscard]] virtual std::expected<void, std::string> install_downloaded_package(
      const InstallTarget& target, const Release& release, const std::filesystem::path& downloaded) = 0;
  // Starts the detached shell that opens the installed program once this
  // process has ended. Does not wait.
  [[nodiscard]] virtual std::expected<void, std::string> relaunch_after_update(const InstallTarget& target) = 0;
};

}  // namespace kavlud::update
