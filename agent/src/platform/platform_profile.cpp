#include "platform/platform_profile.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "common/log.hpp"
#include "platform/text.hpp"

#ifndef KAVLUD_API_HOST
#error "KAVLUD_API_HOST names the service's API host; the build sets it"
#endif
#ifndef KAVLUD_RELAY_HOST
#error "KAVLUD_RELAY_HOST names the service's relay host; the build sets it"
#endif

namespace kavlud::platform {
namespace {

// The fixed local development address that is served by the production
// service, like the profile's own development base.
constexpr std::string_view kLocalhostDevApiBaseUrl = "http://localhost:8090";

}  // namespace

PlatformProfile linux_platform_profile(TrayIconFn tray_icon) {
  return PlatformProfile{
      .platform = "linux",
      .fallback_device_name = "Linux computer",
      .dev_api_base_url = "http://127.0.0.1:8090",
      .api_base_url = "https://" KAVLUD_API_HOST,
      .dev_signaling_url = "ws://127.0.0.1:8092/ws",
      .signaling_url = "wss://" KAVLUD_API_HOST "/ws",
      .dev_relay_host = "127.0.0.1",
      .relay_host = KAVLUD_RELAY_HOST,
      .tray_icon = tray_icon,
      .fallback_tray_icon = nullptr,
      .dev_relay_port = 8093,
      .relay_port = 8093,
      .close_hides_main_window = true,
      .tray_enabled = true,
      .tray_icon_as_template = false,
  };
}

bool PlatformProfileSlot::store(const PlatformProfile& profile) {
  bool stored = false;
  std::call_once(once_, [&] {
    value_ = profile;
    stored_.store(&value_, std::memory_order_release);
    stored = true;
  });
  return stored;
}

const PlatformProfile* PlatformProfileSlot::get() const { return stored_.load(std::memory_order_acquire); }

const PlatformProfile& PlatformProfileSlot::require() const {
  const PlatformProfile* profile = get();
  if (profile == nullptr) [[unlikely]] {
    // Only a reader that runs before run_agent stored the profile gets here;
    // no input of the user or the service can cause it.
    log_line("agent", "platform profile is not initialized");
    std::abort();
  }
  return *profile;
}

PlatformProfileSlot& platform_profile_slot() {
  // Never destroyed: readers on other threads may outlive static destruction.
  static auto* slot = new PlatformProfileSlot();
  return *slot;
}

bool store_platform_profile(const PlatformProfile& profile) { return platform_profile_slot().store(profile); }

const PlatformProfile& platform_profile() { return platform_profile_slot().require(); }

std::string resolve_api_base_url(const PlatformProfile& profile, std::string_view configured) {
  std::string_view text = trim_white_space(configured);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty() || text == profile.dev_api_base_url || text == kLocalhostDevApiBaseUrl) {
    return std::string(profile.api_base_url);
  }
  return std::string(text);
}

std::string resolve_api_base_url(std::string_view configured) {
  return resolve_api_base_url(platform_profile(), configured);
}

DefaultDeviceName default_device_name(const PlatformProfile& profile, std::optional<std::string> system_host_name) {
  if (system_host_name && is_valid_utf8(*system_host_name) && !trim_white_space(*system_host_name).empty()) {
    std::string name = *system_host_name;
    return DefaultDeviceName{std::move(name), std::move(system_host_name)};
  }
  return DefaultDeviceName{std::string(profile.fallback_device_name), std::nullopt};
}

DefaultDeviceName default_device_name() {
  const PlatformProfile& profile = platform_profile();
  return default_device_name(profile, read_system_host_name());
}

std::optional<std::string> read_system_host_name() {
  const long system_max = ::sysconf(_SC_HOST_NAME_MAX);
  const std::size_t max = std::max<std::size_t>(255, system_max > 0 ? static_cast<std::size_t>(system_max) : 0);
  std::string buffer(max + 1, '\0');
  if (::gethostname(buffer.data(), buffer.size()) != 0) return std::nullopt;
  // A truncated name may come without its zero byte; the extra byte stays 0.
  buffer.back() = '\0';
  buffer.resize(buffer.find('\0'));
  return buffer;
}

}  // namespace kavlud::platform
