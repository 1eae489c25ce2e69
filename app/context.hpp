#pragma once
// The start-up context: everything fixed when the program is built that the
// shell starts from — identity, the windows to create at start, the content
// security policy, the capabilities, package information, the default
// window icon, the embedded assets and the allow table. Built once on the
// context thread, then moved to the main thread and into the shell.

#include "common/process_instance.hpp"
#include "displays/host_display.hpp"
#include "pipewire_capture/pipewire_capture.hpp"
#include "relay_probe/relay_probe.hpp"
#include "shell/allow_table.hpp"
#include "shell/assets.hpp"
#include "shell/shell.hpp"
#include "transport/lane_connect.hpp"
#include "transport/session_bridge.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kavlud::app {

struct SemanticVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct GeneratedContext {
  // Identity.
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;  // also the single-instance bus name
  // The windows created at start (just "main"; emptied for a hidden host).
  std::vector<shell::WindowOptions> windows;
  // Security.
  std::string content_security_policy;
  std::vector<std::string> capabilities;
  PackageInfo package;
  std::vector<std::uint8_t> default_window_icon;  // 32 x 32 RGBA
  std::shared_ptr<const shell::AssetStore> assets;
  std::shared_ptr<const shell::AllowTable> allow_table;
};

// The Wayland capture's settings as the program runs it: the restore token
// in the user's files, and input through our EI client on the socket the
// portal's ConnectToEIS hands over (the portal's Notify calls where the
// portal offers no ConnectToEIS or the client cannot start).
[[nodiscard]] pipewire_capture::PipeWireCaptureSettings program_capture_settings();

// The objects the whole process shares, created when the program starts and
// destroyed when it ends, after everything that uses them: the Wayland
// capture service with its retained portal session, the relay address cache
// with its look-up threads, the relay-probe cache and the thread that joins
// the workers of dropped bridges, and the display host capture uses. Tests
// that need one create their own.
struct ProcessOwners {
  ProcessInstance<pipewire_capture::PipeWireCaptureService> wayland_capture{program_capture_settings()};
  ProcessInstance<transport::RelayAddressService> relay_addresses;
  ProcessInstance<relay_probe::RelayProbeCache> relay_probes;
  ProcessInstance<transport::BridgeJoiner> bridge_joiner;
  displays::DisplaySelection display_selection;
};

// "0.1.0" into its numbers; none for anything else than three decimal
// numbers without leading zeros.
[[nodiscard]] std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// The four origins of connect-src: the bridge's IPC origin and the asset
// scheme's origin, each in its plain and its TLS web-scheme form.
inline constexpr std::string_view kConnectOrigins =
    "http://ipc.localhost https://ipc.localhost kavlud://localhost https://kavlud.localhost";

// The configured policy text.
[[nodiscard]] std::string content_security_policy();

// Straight-line code: reads no file, environment or network. Throws only
// when a constant is broken (the version text), which ends the context
// thread abnormally.
[[nodiscard]] GeneratedContext build_generated_context(const shell::EmbeddedAssetTable& assets);

}  // namespace kavlud::app
