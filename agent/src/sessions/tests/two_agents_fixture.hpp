#pragma once
// Two agents meeting through the local test service on 127.0.0.1: a viewer
// agent with its own state and session environment, and a host stand-in
// that accepts at the service and joins signaling as the target.

#include "sessions/viewer_connect.hpp"

#include "api/endpoints.hpp"
#include "common/runtime.hpp"
#include "common/tests/recording_events.hpp"
#include "kavlud/core/crypto/identity.hpp"
#include "service.hpp"
#include "session_registry/session_lookups.hpp"
#include "tls/test_trust.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

namespace kavlud::sessions {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr const char* kHostCode = "482913";
constexpr const char* kUnattended = "hunter2-long";

inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

struct Identity {
  std::string private_key = core::generate_device_identity().value();
  std::string public_key = core::identity_public_key(private_key).value();
};

class TwoAgents : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { platform::store_platform_profile(platform::linux_platform_profile(nullptr)); }

  void SetUp() override {
    test_service::ServiceOptions options;
    options.relay_node = true;
    auto started = test_service::TestService::start(options);
    ASSERT_TRUE(started) << started.error();
    service = std::move(*started);
    ASSERT_TRUE(tls::add_test_trust_anchor(service->certificates().ca_pem));
    runtime = std::make_unique<Runtime>(RuntimeOptions{2, 2});
    lock_dir = std::filesystem::temp_directory_path() / ("kavlud-sessions-" + std::to_string(::getpid()));
    std::filesystem::create_directories(lock_dir);

    viewer_device = service->add_device("Viewer");
    host_device = service->add_device("Host");
    service->with_state([&](test_service::ServiceState& s) {
      s.devices.at(viewer_device.id).public_key = viewer_keys.public_key;
      auto& host = s.devices.at(host_device.id);
      host.public_key = host_keys.public_key;
      host.record["pairing_code"] = kHostCode;
      host.record["unattended_enabled"] = true;
      host.unattended_password = kUnattended;
      return 0;
    });

    config::AppConfig config;
    config.api_url = service->base_url();
    config.token = viewer_device.token;
    config.identity_private_key = viewer_keys.private_key;
    records::Device stored;
    stored.id = viewer_device.id;
    stored.kavlud_id = viewer_device.kavlud_id;
    stored.identity_key_version = 1;
    config.device = stored;
    auto state = std::make_shared<app_state::AppState>(std::move(config), config::ConfigStore(std::nullopt), nullptr);

    auto signaling_env = std::make_shared<signaling::SignalingEnvironment>();
    signaling_env->hooks.events = viewer_events;
    signaling_env->resolve = signaling::system_host_resolver(*runtime);
    env = std::make_shared<SessionEnvironment>();
    env->state = state;
    env->signaling = signaling_env;
    env->profile = platform::linux_platform_profile(nullptr);
    env->update_lock = update::UpdateLockSettings{lock_dir};
    env->limits.confirmation_wait = 2s;
    env->limits.confirmation_poll = 10ms;

    host_env = std::make_shared<signaling::SignalingEnvironment>();
    host_env->hooks.events = host_events;
    host_env->resolve = signaling_env->resolve;
    host_client = api::new_api_client(service->base_url(), host_device.token);
  }

  void TearDown() override {
    if (host_connection) signaling::stop_signaling_task(std::move(*host_connection));
    host_connection.reset();
    if (env) {
      runtime->block_on([](SessionRegistry& r) -> asio::awaitable<void> {
        auto viewers = co_await r.viewer.lock();
        for (auto& [id, entry] : viewers->sessions) {
          if (entry.signaling) signaling::stop_signaling_task(std::move(*entry.signaling));
        }
        viewers->sessions.clear();
      }(env->state->sessions));
    }
    env.reset();
    runtime.reset();
    if (service) service->stop();
    tls::clear_test_trust_anchors();
    std::error_code ignored;
    std::filesystem::remove_all(lock_dir, ignored);
  }

  std::string request(const std::string& kavlud_id) {
    auto answer = runtime->block_on(request_connect(env, kavlud_id));
    EXPECT_TRUE(answer) << answer.error();
    return answer ? (*answer)["id"].get<std::string>() : std::string();
  }

  std::expected<nlohmann::ordered_json, std::string> connect(const std::string& id,
                                                             std::optional<std::string> password) {
    return runtime->block_on(connect_to_device(env, id, std::move(password)));
  }

  // The host: accepts at the service and joins signaling as the target.
  void host_accepts(const std::string& id) {
    auto accepted = runtime->block_on(api::accept_session(host_client, id));
    ASSERT_TRUE(accepted) << accepted.error().text();
    join_as_target(*accepted);
  }

  void join_as_target(const records::RemoteSession& session) {
    host_keys_state = make_key_state(session.id, true);
    host_keys_state->session.set_sas_pairing_code(kHostCode);
    signaling::SignalingRequest r;
    r.session = session;
    r.device_id = host_device.id;
    r.identity.peer_device_id = viewer_device.id;
    r.identity.local_identity_key = host_keys.private_key;
    r.identity.local_key_version = 1;
    r.identity.peer_identity_key = viewer_keys.public_key;
    r.identity.peer_key_version = 1;
    r.identity.parallel_support = std::make_shared<signaling::ParallelTransportSupport>(false);
    r.key_state = host_keys_state;
    r.role = "target";
    auto connected = runtime->block_on(signaling::connect_signaling(host_env, std::move(r)));
    ASSERT_TRUE(connected) << connected.error();
    host_connection = std::move(*connected);
  }

  std::string status_of(const std::string& id) {
    return service->with_state([&](test_service::ServiceState& s) { return s.sessions.at(id)["status"].get<std::string>(); });
  }

  ViewerSessionEntry* viewer_entry(const std::string& id) {
    auto viewers = env->state->sessions.viewer.try_lock();
    if (!viewers) return nullptr;
    auto found = (*viewers)->sessions.find(id);
    return found == (*viewers)->sessions.end() ? nullptr : &found->second;
  }

  bool keys_agreed(const std::string& id) {
    return eventually([&] {
      auto* entry = viewer_entry(id);
      return entry != nullptr && cipher_of(entry->key_state) && cipher_of(host_keys_state);
    });
  }

  std::unique_ptr<test_service::TestService> service;
  std::unique_ptr<Runtime> runtime;
  std::filesystem::path lock_dir;
  Identity viewer_keys;
  Identity host_keys;
  test_service::DeviceFixture viewer_device;
  test_service::DeviceFixture host_device;
  std::shared_ptr<kavlud::testing::RecordingEvents> viewer_events = std::make_shared<kavlud::testing::RecordingEvents>();
  std::shared_ptr<kavlud::testing::RecordingEvents> host_events = std::make_shared<kavlud::testing::RecordingEvents>();
  std::shared_ptr<SessionEnvironment> env;
  std::shared_ptr<signaling::SignalingEnvironment> host_env;
  api::ApiClient host_client = api::new_api_client("https://127.0.0.1", std::nullopt);
  signaling::SharedKeyExchange host_keys_state;
  std::optional<signaling::SignalingConnection> host_connection;
};

}  // namespace kavlud::sessions
