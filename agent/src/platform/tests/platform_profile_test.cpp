#include "platform/platform_profile.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kavlud::platform {
namespace {

std::optional<TrayImage> one_pixel_tray() { return TrayImage{{1, 2, 3, 4}, 1, 1}; }

TEST(PlatformProfile, LinuxValues) {
  const PlatformProfile p = linux_platform_profile(&one_pixel_tray);
  EXPECT_EQ(p.platform, "linux");
  EXPECT_EQ(p.fallback_device_name, "Linux computer");
  EXPECT_EQ(p.dev_api_base_url, "http://127.0.0.1:8090");
  EXPECT_EQ(p.dev_signaling_url, "ws://127.0.0.1:8092/ws");
  EXPECT_EQ(p.dev_relay_host, "127.0.0.1");
  EXPECT_EQ(p.dev_relay_port, 8093);
  EXPECT_EQ(p.relay_port, 8093);
  EXPECT_TRUE(p.close_hides_main_window);
  EXPECT_TRUE(p.tray_enabled);
  EXPECT_FALSE(p.tray_icon_as_template);
  EXPECT_EQ(p.tray_icon, &one_pixel_tray);
  EXPECT_EQ(p.fallback_tray_icon, nullptr);

  // The API host also serves signaling; both are bare origins.
  ASSERT_TRUE(p.api_base_url.starts_with("https://"));
  const std::string_view host = p.api_base_url.substr(8);
  EXPECT_FALSE(host.empty());
  EXPECT_EQ(host.find('/'), std::string_view::npos);
  EXPECT_EQ(p.signaling_url, "wss://" + std::string(host) + "/ws");
  EXPECT_FALSE(p.relay_host.empty());
  EXPECT_EQ(p.relay_host.find_first_of(":/"), std::string_view::npos);
}

TEST(PlatformProfileSlot, FirstStoreWins) {
  PlatformProfileSlot slot;
  EXPECT_EQ(slot.get(), nullptr);
  PlatformProfile first = linux_platform_profile(nullptr);
  PlatformProfile second = first;
  second.platform = "other";
  EXPECT_TRUE(slot.store(first));
  EXPECT_FALSE(slot.store(second));
  ASSERT_NE(slot.get(), nullptr);
  EXPECT_EQ(slot.require().platform, "linux");
}

TEST(PlatformProfileSlotDeathTest, ReadBeforeStoreStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        const PlatformProfileSlot slot;
        (void)slot.require();
      },
      "platform profile is not initialized");
}

TEST(ResolveApiBaseUrl, Table) {
  const PlatformProfile p = linux_platform_profile(nullptr);
  const std::string prod(p.api_base_url);
  const struct {
    std::string_view configured;
    std::string want;
  } cases[] = {
      // Nothing configured.
      {"", prod},
      {"   \t\n", prod},
      {"/", prod},
      {"///", prod},
      {"\u00a0\u3000", prod},
      // The development server, by address or by name, is served by production.
      {"http://127.0.0.1:8090", prod},
      {"http://127.0.0.1:8090/", prod},
      {"  http://127.0.0.1:8090//  ", prod},
      {"http://localhost:8090", prod},
      {"http://localhost:8090/", prod},
      // Anything else is kept but for white space and trailing slashes.
      {"http://localhost:8091", "http://localhost:8091"},
      {"http://localhost:8090/api", "http://localhost:8090/api"},
      {"http://127.0.0.1:8090/api/", "http://127.0.0.1:8090/api"},
      {"HTTP://127.0.0.1:8090", "HTTP://127.0.0.1:8090"},
      {"http://LOCALHOST:8090", "http://LOCALHOST:8090"},
      {"https://127.0.0.1:8090", "https://127.0.0.1:8090"},
      {" https://example.test/// ", "https://example.test"},
      // Slashes are removed after the trim, so a space before them stays.
      {"https://example.test /", "https://example.test "},
      {"http://127.0.0.1:8090 /", "http://127.0.0.1:8090 "},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_api_base_url(p, c.configured), c.want) << "configured: '" << c.configured << "'";
  }
}

TEST(ResolveApiBaseUrl, ReadsTheStoredProfile) {
  store_platform_profile(linux_platform_profile(nullptr));
  EXPECT_EQ(resolve_api_base_url(" /"), std::string(platform_profile().api_base_url));
  EXPECT_EQ(resolve_api_base_url("http://127.0.0.1:9000/"), "http://127.0.0.1:9000");
}

TEST(DefaultDeviceName, Table) {
  const PlatformProfile p = linux_platform_profile(nullptr);
  const struct {
    std::optional<std::string> host;
    std::string want_name;
    std::optional<std::string> want_host;
  } cases[] = {
      {"desk-01", "desk-01", "desk-01"},
      {" desk ", " desk ", " desk "},
      {"   ", "Linux computer", std::nullopt},
      {"\t\u2003", "Linux computer", std::nullopt},
      {"", "Linux computer", std::nullopt},
      {std::string("bad\xff", 4), "Linux computer", std::nullopt},
      {std::string("\xc0\xaf", 2), "Linux computer", std::nullopt},
      {std::nullopt, "Linux computer", std::nullopt},
      {"b\u00fcro", "b\u00fcro", "b\u00fcro"},
  };
  for (const auto& c : cases) {
    const DefaultDeviceName got = default_device_name(p, c.host);
    EXPECT_EQ(got.name, c.want_name);
    EXPECT_EQ(got.host_name, c.want_host);
  }
}

TEST(DefaultDeviceName, SystemHostNameHasNoZeroBytes) {
  const auto host = read_system_host_name();
  if (host) {
    EXPECT_EQ(host->find('\0'), std::string::npos);
  }
}

}  // namespace
}  // namespace kavlud::platform
