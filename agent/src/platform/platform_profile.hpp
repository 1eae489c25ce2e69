#pragma once
// The built-in constants of the platform and their accessors. The entry builds
// the profile, the shell stores it once at start-up, and everything else reads
// it only through the functions below.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavlud::platform {

// A tray picture: RGBA pixels, row by row.
struct TrayImage {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A tray picture source. A null pointer means the profile has none; a source
// may still yield no image.
using TrayIconFn = std::optional<TrayImage> (*)();

// Immutable; all texts are static.
struct PlatformProfile {
  std::string_view platform;
  std::string_view fallback_device_name;
  std::string_view dev_api_base_url;
  std::string_view api_base_url;
  std::string_view dev_signaling_url;
  std::string_view signaling_url;
  std::string_view dev_relay_host;
  std::string_view relay_host;
  TrayIconFn tray_icon = nullptr;
  TrayIconFn fallback_tray_icon = nullptr;
  std::uint16_t dev_relay_port = 0;
  std::uint16_t relay_port = 0;
  bool close_hides_main_window = false;
  bool tray_enabled = false;
  bool tray_icon_as_template = false;
};

// The Linux profile, with `tray_icon` as its tray picture source. The service
// host names are settings of the build.
[[nodiscard]] PlatformProfile linux_platform_profile(TrayIconFn tray_icon);

// A slot that holds at most one profile: the first store wins, nothing clears
// it, and once stored it is read from any thread without a lock.
class PlatformProfileSlot {
 public:
  // Stores `profile` unless the slot already holds one; returns whether this
  // call stored it.
  bool store(const PlatformProfile& profile);
  // The stored profile, or null before the first store.
  [[nodiscard]] const PlatformProfile* get() const;
  // The stored profile; before the first store this is a programming error
  // and stops the process with "platform profile is not initialized".
  [[nodiscard]] const PlatformProfile& require() const;

 private:
  std::once_flag once_;
  PlatformProfile value_;
  std::atomic<const PlatformProfile*> stored_{nullptr};
};

// The process-wide slot that run_agent fills.
PlatformProfileSlot& platform_profile_slot();
// Stores the process's profile (first store wins).
bool store_platform_profile(const PlatformProfile& profile);
// The process's profile; stops the process when none is stored yet.
[[nodiscard]] const PlatformProfile& platform_profile();

// The service base address for a configured one: trimmed of white space and
// trailing slashes; empty or development addresses give `api_base_url`. Equal
// inputs always give byte-equal results.
[[nodiscard]] std::string resolve_api_base_url(const PlatformProfile& profile, std::string_view configured);
[[nodiscard]] std::string resolve_api_base_url(std::string_view configured);

// The name a device registers under when the user configured none, and the
// system host name as reported to the service.
struct DefaultDeviceName {
  std::string name;
  std::optional<std::string> host_name;
};

// From a host name as the system gave it (nothing when the call failed). The
// host name counts when it is UTF-8 and not blank; it is used untrimmed.
[[nodiscard]] DefaultDeviceName default_device_name(const PlatformProfile& profile,
                                                    std::optional<std::string> system_host_name);
// Asks the system for its host name. Never fails.
[[nodiscard]] DefaultDeviceName default_device_name();

// The system host name up to its first zero byte, or nothing when the call
// fails.
[[nodiscard]] std::optional<std::string> read_system_host_name();

}  // namespace kavlud::platform
