#pragma once
// The update check: fetch the signed manifest afresh and tell the main
// window whether a newer release exists for this installation. Also the
// settings every update request uses and the one manifest fetch that the
// installation shares.

#include "update/installer.hpp"
#include "update/manifest.hpp"
#include "update/update_http.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kavlud {
class Runtime;
class AppEvents;
}  // namespace kavlud

namespace kavlud::update {

inline constexpr std::string_view kManifestTooLarge = "Update manifest is too large";

// Where updates come from and who signs them, with the limits of the
// requests. The defaults are settings of the build (see the README); tests
// point them at a local HTTPS host and a test key. A blank public key
// switches updates off.
struct UpdateSettings {
  std::string manifest_url;
  std::string public_key;
  std::string signature_label = std::string(kUpdateSignatureLabel);
  std::chrono::milliseconds manifest_timeout{8'000};
  std::chrono::milliseconds download_timeout{1'800'000};
  UpdateHttpLimits http;
  std::size_t manifest_max_bytes = 131'072;
};

// What this build is set to (build_settings.cpp; a test copy of the program
// links its own, which also reads the harness's manifest URL and key).
[[nodiscard]] UpdateSettings default_update_settings();

// The version of this build ("0.1.0"), major.minor.patch.
[[nodiscard]] std::string_view package_version();

// The reply of check_app_update.
struct UpdateCheckResult {
  bool update_available = false;
  std::string current_version;
  std::optional<std::string> latest_version;
  std::string notes;
  friend bool operator==(const UpdateCheckResult&, const UpdateCheckResult&) = default;
};

// {"updateAvailable", "currentVersion", "latestVersion" (null when none),
// "notes"} in this order.
[[nodiscard]] nlohmann::ordered_json to_json(const UpdateCheckResult& result);

// Downloads the manifest (at most manifest_max_bytes, within
// manifest_timeout) and reads it with check_update_manifest: the newer
// release, none (also for a blank key, without any request, and for status
// 404), or an error text. Blocking.
[[nodiscard]] std::expected<std::optional<Release>, std::string> fetch_update_release(
    const UpdateSettings& settings, std::string_view target, std::string_view running_version);

// fetch_update_release as the check's reply. Blocking.
[[nodiscard]] std::expected<UpdateCheckResult, std::string> check_update_for_target(
    const UpdateSettings& settings, std::string_view target, std::string_view running_version);

// What the update commands work with. Everything must outlive the command.
struct UpdateContext {
  Runtime& runtime;
  AppEvents& events;
  PackageInstaller& installer;
  UpdateSettings settings;
  std::string running_version = std::string(package_version());
};

// The body of the main window's command check_app_update: detects the
// installation on the blocking pool, then fetches and checks the manifest
// there; the reply is to_json of the result, or the error text unchanged.
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> check_app_update(
    UpdateContext& context);

}  // namespace kavlud::update
