// The host's session LAN listener against a recording host registry: the
// skip rule checked before and after the older listener stops, no
// connection start for a start that does not go ahead, one listener per
// session, and nothing left open when the session went away meanwhile.

#include "parallel_transport/lan_listener.hpp"

#include "common/runtime.hpp"
#include "common/tests/test_time.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

namespace kavlud::parallel_transport {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

struct RecordingRegistry final : LanListenerSessions {
  std::mutex mutex;
  std::map<std::string, records::RemoteSession> sessions;
  std::map<std::string, std::optional<transport::P2pListenerStop>> stops;
  std::vector<LanSkipInputs> skip_answers;  // answered in turn, the last one repeated
  std::size_t skip_asked = 0;
  std::vector<std::optional<std::string>> metrics_started;
  int resets = 0;
  int host_tasks = 0;
  bool remove_before_install = false;

  asio::awaitable<std::optional<records::RemoteSession>> host_session_record(const std::string& id) override {
    std::lock_guard lock(mutex);
    auto it = sessions.find(id);
    if (it == sessions.end()) co_return std::nullopt;
    co_return it->second;
  }
  asio::awaitable<LanSkipInputs> skip_inputs(const std::string&) override {
    std::lock_guard lock(mutex);
    if (skip_answers.empty()) co_return LanSkipInputs{};
    const std::size_t at = std::min(skip_asked++, skip_answers.size() - 1);
    co_return skip_answers[at];
  }
  asio::awaitable<void> begin_connection_metrics(const std::optional<std::string>& id, std::string) override {
    std::lock_guard lock(mutex);
    metrics_started.push_back(id);
    co_return;
  }
  asio::awaitable<void> reset_application_relay() override {
    std::lock_guard lock(mutex);
    ++resets;
    co_return;
  }
  asio::awaitable<std::optional<transport::P2pListenerStop>> install_listener_stop(const std::string& id,
                                                                       transport::P2pListenerStop stop) override {
    std::optional<transport::P2pListenerStop> old;
    std::lock_guard lock(mutex);
    if (remove_before_install) sessions.erase(id);
    if (!sessions.contains(id)) co_return std::move(stop);
    old = std::move(stops[id]);
    stops[id] = std::move(stop);
    co_return std::nullopt;
  }
  asio::awaitable<std::vector<transport::P2pListenerStop>> take_p2p_listener_stops(const std::optional<std::string>& id) override {
    std::vector<transport::P2pListenerStop> out;
    std::lock_guard lock(mutex);
    for (auto& [key, stop] : stops)
      if ((!id || key == *id) && stop) {
        out.push_back(std::move(*stop));
        stop.reset();
      }
    co_return out;
  }
  void spawn_lan_host_task(std::string, Receiver<transport::AcceptedLane>, std::uint64_t) override {
    std::lock_guard lock(mutex);
    ++host_tasks;
  }
};

bool port_accepts(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect({asio::ip::address_v4::loopback(), port}, error);
  return !error;
}

class LanListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    records::RemoteSession s;
    s.id = "sess-1";
    s.initiator_device_id = "dev-viewer";
    s.relay_fallback.session_id = "fallback-1";
    registry->sessions["sess-1"] = s;
    context.executor = runtime.executor();
    context.sessions = registry;
    context.advertised_addresses = std::vector<std::string>{"127.0.0.1"};
  }
  Runtime runtime{RuntimeOptions{.worker_threads = 2}};
  std::shared_ptr<RecordingRegistry> registry = std::make_shared<RecordingRegistry>();
  LanListenerContext context;
};

TEST_F(LanListenerTest, StartsOnePerSessionAndAnswersPortThenAddresses) {
  registry->skip_answers = {LanSkipInputs{.single_session = true}};
  auto first = runtime.block_on(start_p2p_listener(context, "sess-1"));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->begin().key(), "port");
  EXPECT_EQ((*first)["addresses"], nlohmann::ordered_json::array({"127.0.0.1"}));
  const auto first_port = (*first)["port"].get<std::uint16_t>();
  EXPECT_TRUE(port_accepts(first_port));
  // The session's metrics, then (one host session) the application-wide reset and metrics.
  EXPECT_EQ(registry->metrics_started, (std::vector<std::optional<std::string>>{"sess-1", std::nullopt}));
  EXPECT_EQ(registry->resets, 1);
  auto second = runtime.block_on(start_p2p_listener(context, "sess-1"));
  ASSERT_TRUE(second);
  const auto second_port = (*second)["port"].get<std::uint16_t>();
  EXPECT_NE(second_port, first_port);
  // The older loop ends and lets its port go.
  EXPECT_TRUE(kavlud::testing::eventually_within([&] { return !port_accepts(first_port); }));
  EXPECT_TRUE(port_accepts(second_port));
  EXPECT_EQ(registry->host_tasks, 2);
  EXPECT_EQ(runtime.block_on(stop_p2p_listener_cmd(context, std::nullopt)), nlohmann::json(nullptr));
  EXPECT_TRUE(kavlud::testing::eventually_within([&] { return !port_accepts(second_port); }));
  EXPECT_EQ(runtime.block_on(stop_p2p_listener_cmd(context, std::string("unknown"))), nlohmann::json(nullptr));
}

TEST_F(LanListenerTest, RefusalsRecordNoConnectionStartAndLeaveNothingOpen) {
  auto missing = runtime.block_on(start_lan_p2p_listener(context, "sess-2"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No active session");

  // Skipped at the first look, and at the second (after the older listener stopped).
  for (const auto& answers : std::vector<std::vector<LanSkipInputs>>{
           {LanSkipInputs{.relay_start_pending = true}},
           {LanSkipInputs{}, LanSkipInputs{.single_session = true, .app_bridge_running = true}}}) {
    registry->skip_answers = answers;
    registry->skip_asked = 0;
    auto skipped = runtime.block_on(start_lan_p2p_listener(context, "sess-1"));
    ASSERT_FALSE(skipped);
    EXPECT_EQ(skipped.error(), "Public relay is already active: LAN P2P skipped");
  }
  EXPECT_TRUE(registry->metrics_started.empty());
  EXPECT_EQ(registry->resets, 0);

  registry->skip_answers = {LanSkipInputs{}};
  registry->remove_before_install = true;
  auto ended = runtime.block_on(start_lan_p2p_listener(context, "sess-1"));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), "Session ended before P2P listener startup");
  EXPECT_EQ(registry->host_tasks, 0);
}

}  // namespace
}  // namespace kavlud::parallel_transport
