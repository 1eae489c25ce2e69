#pragma once
// A device's application state against the local test service: its
// configuration in a temporary folder, a recording stand-in for the shell's
// language switch, credential store and sleep inhibitor, a relay node that
// is a listening socket on 127.0.0.1, and short limits throughout.

#include "account/registration.hpp"
#include "api/tests/loopback_fixture.hpp"
#include "app_state/app_state.hpp"
#include "config/config.hpp"
#include "platform/platform_profile.hpp"
#include "relay_probe/relay_probe.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace kavlud::account::testing {

class RecordingShell final : public app_state::ShellServices {
 public:
  void apply_language(const config::AppConfig& config) override {
    std::lock_guard lock(mutex);
    applied_languages.push_back(config.language);
  }
  std::expected<std::optional<std::string>, std::string> load_unattended_password() override {
    std::lock_guard lock(mutex);
    return stored_password;
  }
  std::expected<void, std::string> set_unattended_sleep_inhibitor(bool enabled) override {
    std::lock_guard lock(mutex);
    inhibitor_calls.push_back(enabled);
    if (inhibitor_error) return std::unexpected(*inhibitor_error);
    return {};
  }

  std::mutex mutex;
  std::vector<std::string> applied_languages;
  std::vector<bool> inhibitor_calls;
  std::expected<std::optional<std::string>, std::string> stored_password{std::nullopt};
  std::optional<std::string> inhibitor_error;
};

// A TCP port on 127.0.0.1 that takes connections into its backlog, which is
// all a relay probe needs.
class ListeningPort {
 public:
  ListeningPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 64);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ListeningPort(const ListeningPort&) = delete;
  ListeningPort& operator=(const ListeningPort&) = delete;
  ~ListeningPort() { ::close(fd_); }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class RegistrationLoopback : public api::testing::LoopbackTest {
 protected:
  void SetUp() override {
    api::testing::LoopbackTest::SetUp();
    platform::store_platform_profile(platform::linux_platform_profile(nullptr));
    std::string pattern = (std::filesystem::temp_directory_path() / "kavlud-registration-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    service->with_state([this](test_service::ServiceState& s) {
      s.relay_candidates.push_back(nlohmann::ordered_json{{"id", "r1"},
                                                          {"name", "Relay one"},
                                                          {"region", "local"},
                                                          {"tcp_host", "127.0.0.1"},
                                                          {"tcp_port", relay.port()},
                                                          {"tcp_tls", false}});
    });
    config::AppConfig config = config::default_config();
    config.api_url = service->base_url();
    app_state::AppView view;
    view.language = "xx";
    state = std::make_shared<app_state::AppState>(std::move(config), store(), shell, std::move(view));
    state->api_limits = short_limits();
  }

  void TearDown() override {
    state.reset();
    api::testing::LoopbackTest::TearDown();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  [[nodiscard]] config::ConfigStore store() const { return config::ConfigStore(UserFiles(dir)); }

  [[nodiscard]] RegistrationDeps deps() {
    RegistrationDeps d;
    d.measure_relays = [this](std::vector<records::RelayCandidate> candidates) {
      ++measurements;
      relay_probe::RelayProbeDeps probe = relay_probe::default_relay_probe_deps(*runtime);
      probe.timings.connect_timeout = std::chrono::milliseconds(500);
      return probe_cache.measure(std::move(candidates), std::move(probe));
    };
    d.mac_addresses = [] { return std::vector<std::string>{"02:00:00:00:00:01"}; };
    d.device_name = [this] { return host_name; };
    d.is_host_session = [this] { return host_session; };
    return d;
  }

  std::expected<void, std::string> refresh() { return run(refresh_device_registration(*state, deps())); }

  // The configuration as the state holds it right now.
  config::AppConfig config() {
    return run([](std::shared_ptr<app_state::AppState> s) -> boost::asio::awaitable<config::AppConfig> {
      auto locked = co_await s->config.lock();
      co_return *locked;
    }(state));
  }

  // Changes the configuration under its lock and saves it, as every writer
  // of the shared copy does.
  template <class F>
  void change_config(F change) {
    run([](std::shared_ptr<app_state::AppState> s, F f) -> boost::asio::awaitable<void> {
      auto locked = co_await s->config.lock();
      f(*locked);
      EXPECT_TRUE(s->config_store.save(*locked, config::ConfigFields::all()));
    }(state, std::move(change)));
  }

  // Paths of the requests so far, with their methods.
  std::vector<std::string> request_lines() const {
    std::vector<std::string> lines;
    for (const auto& r : service->requests()) lines.push_back(r.method + " " + r.path);
    return lines;
  }

  // The service's entry for the device this state registered.
  test_service::DeviceEntry service_entry() {
    const std::string id = config().device.value().id;
    return service->with_state([&](test_service::ServiceState& s) { return s.devices.at(id); });
  }

  std::filesystem::path dir;
  ListeningPort relay;
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  std::shared_ptr<app_state::AppState> state;
  relay_probe::RelayProbeCache probe_cache;
  int measurements = 0;
  platform::DefaultDeviceName host_name{"box", "box.local"};
  bool host_session = false;
};

}  // namespace kavlud::account::testing
