// What this build's self-update is set to: the manifest URL and the release
// key of the build (CMake settings), and the installer's options.
//
// Built a second time with KAVLUD_TEST_UPDATE_SETTINGS as an object that the
// whole-program tests' copies of the program link ahead of kavlud_update:
// those copies also take a manifest URL, a release key and a package root
// from the environment the harness gives them. The release program never
// reads these variables.

#include "update/linux_installer.hpp"
#include "update/update_check.hpp"

#include <unistd.h>

#ifdef KAVLUD_TEST_UPDATE_SETTINGS
#include "platform/environment.hpp"
#endif

namespace kavlud::update {

#ifdef KAVLUD_TEST_UPDATE_SETTINGS
namespace {
// A variable that is set and not empty.
std::optional<std::string> test_setting(std::string_view name) {
  auto value = platform::process_environment().get(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}
}  // namespace
#endif

UpdateSettings default_update_settings() {
  UpdateSettings settings;
  settings.manifest_url = KAVLUD_UPDATE_MANIFEST_URL;
  settings.public_key = KAVLUD_UPDATE_PUBLIC_KEY;
#ifdef KAVLUD_TEST_UPDATE_SETTINGS
  if (auto url = test_setting("KAVLUD_TEST_UPDATE_MANIFEST_URL")) settings.manifest_url = *url;
  if (auto key = test_setting("KAVLUD_TEST_UPDATE_PUBLIC_KEY")) settings.public_key = *key;
#endif
  return settings;
}

LinuxInstallerOptions default_installer_options() {
  LinuxInstallerOptions options;
  options.elevate = ::geteuid() != 0;
#ifdef KAVLUD_TEST_UPDATE_SETTINGS
  if (auto root = test_setting("KAVLUD_TEST_PACKAGE_ROOT")) options.package_root = *root;
#endif
  return options;
}

}  // namespace kavlud::update
