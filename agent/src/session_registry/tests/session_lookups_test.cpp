#include "session_registry/session_lookups.hpp"

#include "common/runtime.hpp"
#include "session_registry/tests/registry_fixtures.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace kavlud::sessions {
namespace {

namespace asio = boost::asio;
using testing::cipher;
using testing::give_keys;
using testing::record;

class SessionLookups : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime.block_on(std::move(task));
  }

  void add_host(const std::string& id) {
    run([&]() -> asio::awaitable<void> {
      auto hosts = co_await registry.host.lock();
      build_target_session_state(*hosts, prepare_target_session_runtime(record(id)));
    }());
  }
  void add_viewer(const std::string& id) {
    run([&]() -> asio::awaitable<void> {
      auto viewers = co_await registry.viewer.lock();
      viewers->sessions.emplace(id, prepare_viewer_session_runtime(record(id)));
    }());
  }
  void set_active(std::optional<std::string> id, std::optional<std::string> role) {
    run([&]() -> asio::awaitable<void> {
      if (id) *(co_await registry.active_session.lock()) = record(*id);
      *(co_await registry.active_session_id.lock()) = id;
      *(co_await registry.active_role.lock()) = role;
    }());
  }
  HostSessionEntry& host(const std::string& id) {
    auto hosts = registry.host.try_lock();
    return (*hosts)->at(id);
  }
  ViewerSessionEntry& viewer(const std::string& id) {
    auto viewers = registry.viewer.try_lock();
    return (*viewers)->sessions.at(id);
  }

  Runtime runtime;
  SessionRegistry registry;
};

TEST_F(SessionLookups, RoleFollowsTheFixedOrder) {
  add_host("both");
  add_viewer("both");
  add_viewer("viewed");
  set_active("only-active", std::nullopt);

  struct Case {
    const char* id;
    std::optional<std::string> role;  // none: "Session not found"
  };
  const Case cases[] = {{"both", "target"}, {"viewed", "initiator"}, {"only-active", std::nullopt}, {"x", std::nullopt}};
  for (const Case& c : cases) {
    auto found = run(find_session_with_role(registry, c.id));
    if (c.role) {
      ASSERT_TRUE(found.has_value()) << c.id;
      EXPECT_EQ(found->role, *c.role) << c.id;
    } else {
      EXPECT_EQ(found.error(), "Session not found") << c.id;
    }
  }
  set_active("only-active", "initiator");
  EXPECT_EQ(run(find_session_with_role(registry, "only-active"))->role, "initiator");
}

TEST_F(SessionLookups, BridgeSlotsAndLanesFallBackAsDocumented) {
  add_host("h");
  add_viewer("v");
  EXPECT_EQ(run(resolve_host_runtime(registry, "h")), host("h").bridge_slot);
  EXPECT_EQ(run(resolve_host_runtime(registry, "unknown")), registry.app.host_bridge_slot());
  EXPECT_EQ(run(resolve_host_runtime(registry, std::nullopt)), registry.app.host_bridge_slot());
  EXPECT_EQ(run(resolve_relay_handle(registry, "v")), viewer("v").bridge_slot);
  EXPECT_EQ(run(resolve_relay_handle(registry, "h")), registry.app.viewer_bridge_slot());

  // The role must be "initiator" exactly to look among the viewers.
  EXPECT_EQ(run(resolve_file_lanes(registry, "v", "initiator")), viewer("v").file_lanes);
  EXPECT_EQ(run(resolve_file_lanes(registry, "v", "Initiator")), nullptr);
  EXPECT_EQ(run(resolve_file_lanes(registry, "h", "target")), host("h").file_lanes);
  EXPECT_EQ(run(resolve_file_lanes(registry, std::nullopt, "target")), nullptr) << "no active id";
  set_active("h", "target");
  EXPECT_EQ(run(resolve_file_lanes(registry, std::nullopt, "target")), host("h").file_lanes);

  // The metrics lookup does not use the active id.
  EXPECT_EQ(run(resolve_session_view_state(registry, std::nullopt)).session, registry.app.metrics.session);
  EXPECT_EQ(run(resolve_session_view_state(registry, "v")).session, viewer("v").metrics.session);
}

TEST_F(SessionLookups, NamedSessionWithoutKeysNeverBorrowsAnotherCipher) {
  add_host("no-keys");
  add_host("keyed");
  give_keys(host("keyed").key_state, cipher(3));
  give_keys(registry.app.key_state, cipher(9));

  auto named = run(resolve_session_lanes(registry, nullptr, "no-keys"));
  EXPECT_EQ(named.error(), "Session encryption keys are not ready");
  auto keyed = run(resolve_session_lanes(registry, nullptr, "keyed"));
  ASSERT_TRUE(keyed.has_value());
  EXPECT_EQ(keyed->bridge_slot, host("keyed").bridge_slot);

  // Without a name: the active host session, then any host session with keys.
  auto any = run(resolve_session_lanes(registry, nullptr, std::nullopt));
  ASSERT_TRUE(any.has_value());
  EXPECT_EQ(any->bridge_slot, host("keyed").bridge_slot);

  add_viewer("v");
  give_keys(viewer("v").key_state, cipher(5));
  auto viewed = run(resolve_session_lanes(registry, nullptr, "v"));
  ASSERT_TRUE(viewed.has_value());
  EXPECT_EQ(viewed->bridge_slot, viewer("v").bridge_slot);
}

TEST_F(SessionLookups, CryptoReadinessAndSasOnlyTryTheLocks) {
  add_host("h");
  give_keys(registry.app.key_state, cipher(9), "0000");
  EXPECT_FALSE(is_session_crypto_ready(registry, "h")) << "the host entry answers, not the fallback";
  EXPECT_TRUE(is_session_crypto_ready(registry, "unknown"));

  give_keys(host("h").key_state, cipher(1), "4321");
  set_active("h", "target");
  EXPECT_TRUE(is_session_crypto_ready(registry, std::nullopt));
  EXPECT_EQ(get_session_sas(registry), "4321");
  EXPECT_EQ(lookup_session_keys(registry, nullptr, std::nullopt).value(), host("h").key_state->session.cipher);

  // A busy host registry counts as empty: the application-wide answers.
  auto held = registry.host.try_lock();
  ASSERT_TRUE(held);
  EXPECT_EQ(get_session_sas(registry), "0000");
  EXPECT_EQ(lookup_session_keys(registry, nullptr, "h").value(), registry.app.key_state->session.cipher);
  held->unlock();

  give_keys(registry.app.key_state, nullptr);
  auto busy = registry.host.try_lock();
  EXPECT_FALSE(is_session_crypto_ready(registry, "h"));
  EXPECT_EQ(lookup_session_keys(registry, nullptr, "h").error(), "Session encryption keys are not ready");
}

TEST_F(SessionLookups, SignalsGoToTheFirstConnectionFound) {
  add_host("both");
  add_viewer("both");
  auto [host_tx, host_rx] = make_channel<std::string>(4);
  auto [viewer_tx, viewer_rx] = make_channel<std::string>(4);
  host("both").signaling.emplace();
  host("both").signaling->outgoing = host_tx;
  viewer("both").signaling.emplace();
  viewer("both").signaling->outgoing = viewer_tx;

  ASSERT_TRUE(run(send_session_signal(registry, "both", "dev", "ping", nullptr)).has_value());
  EXPECT_TRUE(host_rx.try_receive().has_value());
  EXPECT_FALSE(viewer_rx.try_receive().has_value());

  // An entry without a connection is passed over, down to the empty
  // application-wide slot.
  host("both").signaling.reset();
  viewer("both").signaling.reset();
  EXPECT_EQ(run(send_session_signal(registry, "both", "dev", "ping", nullptr)).error(), "Signaling is not connected");
}

TEST(WakeNotifier, BumpCountsAndResetWakesWithoutChange) {
  WakeNotifier notifier;
  for (int i = 0; i < 3; ++i) bump_wake_counter(notifier);
  EXPECT_EQ(notifier.counter(), 3u);
  reset_wake_counter(notifier);
  EXPECT_EQ(notifier.counter(), 0u);
  // A waiter that saw 0 keeps waiting after a reset at 0, until its deadline.
  std::thread resetter([&] { reset_wake_counter(notifier); });
  EXPECT_EQ(notifier.wait_for_change(0, std::chrono::milliseconds(20)), 0u);
  resetter.join();

  auto pair = new_shared_flag_pair();
  EXPECT_FALSE(pair.flag->load());
  EXPECT_EQ(pair.word->load(), 0u);
}

}  // namespace
}  // namespace kavlud::sessions
