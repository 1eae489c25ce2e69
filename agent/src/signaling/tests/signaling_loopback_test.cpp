// Two peers against the local test service over TLS on 127.0.0.1: connect,
// authorise, the session request and accept, the signed key exchange, a
// rekey, and every way a connection ends, with the reader's limits short.

#include "signaling/signaling_connection.hpp"
#include "signaling/signaling_reader.hpp"
#include "tests/recording_events.hpp"

#include "common/runtime.hpp"
#include "kavlud/core/crypto/identity.hpp"
#include "kavlud/core/crypto/relay_cipher.hpp"
#include "service.hpp"
#include "tls/test_trust.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <thread>

// Its peers and names are its own, apart from those of the other tests of
// the area that share its unit.
namespace kavlud::signaling::loopback {
namespace {

using namespace std::chrono_literals;
using testing::RecordingEvents;
using test_service::SignalingFault;

constexpr const char* kChannel = "chan-1";
constexpr const char* kToken = "join-tok";
constexpr const char* kSession = "sess-1";

struct Keys {
  std::string private_key = core::generate_device_identity().value();
  std::string public_key = core::identity_public_key(private_key).value();
};

// Polls `pred` until it holds or the moment passes; a slowed-down run (a
// sanitizer build) stretches the moment by KAVLUD_TEST_TIME_SCALE.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5000ms) {
  const char* scale_text = std::getenv("KAVLUD_TEST_TIME_SCALE");
  const int scale = scale_text ? std::max(1, std::atoi(scale_text)) : 1;
  const auto deadline = std::chrono::steady_clock::now() + limit * scale;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

struct Peer {
  std::string role;
  std::string device;
  std::string peer_device;
  const Keys* own = nullptr;
  const Keys* peer = nullptr;
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  std::shared_ptr<SignalingEnvironment> environment;
  SharedKeyExchange keys;
  std::shared_ptr<ParallelTransportSupport> parallel = std::make_shared<ParallelTransportSupport>(false);
  std::shared_ptr<metrics::SessionMetrics> metrics = std::make_shared<metrics::SessionMetrics>();
  std::optional<SignalingConnection> connection;
  int armed = 0;

  void fresh_keys() {
    keys = std::make_shared<KeyExchange>();
    keys->session = core::RelayKeySession(kSession, role == "target");
    keys->session.set_sas_pairing_code("482913");
    keys->session.rekey_allowed = true;
  }

  SignalingRequest request(const std::string& base_url) const {
    SignalingRequest r;
    r.session.id = kSession;
    r.session.signaling.url = base_url + "/api/signaling";
    r.session.signaling.channel_id = kChannel;
    r.session.signaling.join_token = kToken;
    r.session.signaling.epoch = 1;
    r.session.unattended = true;
    r.device_id = device;
    r.identity.peer_device_id = peer_device;
    r.identity.local_identity_key = own->private_key;
    r.identity.local_key_version = 1;
    r.identity.peer_identity_key = peer->public_key;
    r.identity.peer_key_version = 1;
    r.identity.parallel_support = parallel;
    r.key_state = keys;
    r.metrics = metrics;
    r.role = role;
    return r;
  }

  std::optional<std::string> sas() const {
    std::lock_guard lock(keys->mutex);
    return keys->session.sas;
  }
  std::shared_ptr<core::RelayCipher> cipher() const {
    std::lock_guard lock(keys->mutex);
    return keys->session.cipher;
  }
  std::size_t count(std::string_view event) const { return events->named(event).size(); }
};

class SignalingLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = test_service::TestService::start();
    ASSERT_TRUE(started) << started.error();
    service = std::move(*started);
    ASSERT_TRUE(tls::add_test_trust_anchor(service->certificates().ca_pem));
    service->set_signaling_token(kChannel, kToken);
    runtime = std::make_unique<Runtime>(RuntimeOptions{2, 4});
    initiator = make_peer("initiator", "dev-i", "dev-t", initiator_keys, target_keys);
    target = make_peer("target", "dev-t", "dev-i", target_keys, initiator_keys);
  }

  void TearDown() override {
    for (Peer* p : {&initiator, &target}) {
      if (p->connection) stop_signaling_task(std::move(*p->connection));
      p->connection.reset();
    }
    runtime.reset();
    if (service) service->stop();
    tls::clear_test_trust_anchors();
  }

  Peer make_peer(std::string role, std::string device, std::string peer_device, const Keys& own, const Keys& peer) {
    Peer p;
    p.role = std::move(role);
    p.device = std::move(device);
    p.peer_device = std::move(peer_device);
    p.own = &own;
    p.peer = &peer;
    p.fresh_keys();
    p.environment = std::make_shared<SignalingEnvironment>();
    p.environment->hooks.events = p.events;
    p.environment->resolve = system_host_resolver(*runtime);
    p.environment->limits = limits;
    return p;
  }

  std::expected<SignalingConnection, std::string> connect(Peer& p, bool rejoin = false) {
    auto request = p.request(service->base_url());
    request.rejoin = rejoin;
    p.environment->hooks.arm_sas_capture_mask = [&p] { ++p.armed; };
    return runtime->block_on(connect_signaling(p.environment, std::move(request)));
  }

  void connect_both() {
    auto t = connect(target);
    ASSERT_TRUE(t) << t.error();
    target.connection = std::move(*t);
    ASSERT_TRUE(eventually([&] { return service->signaling().authorized(kChannel) == 1; }));
    auto i = connect(initiator);
    ASSERT_TRUE(i) << i.error();
    initiator.connection = std::move(*i);
  }

  bool both_ready(std::size_t times = 1) {
    return eventually([&] {
      return initiator.count("session-crypto-ready") >= times && target.count("session-crypto-ready") >= times;
    });
  }

  std::vector<test_service::SignalingFrame> frames_of(const std::string& device, const std::string& type) {
    std::vector<test_service::SignalingFrame> out;
    for (auto& f : service->signaling().frames()) {
      auto parsed = parse_signaling_envelope(f.text);
      if (f.device_id == device && parsed && parsed->type == type) out.push_back(f);
    }
    return out;
  }

  SignalingLimits limits{20ms, 40ms, 10ms, 200ms};
  Keys initiator_keys;
  Keys target_keys;
  std::unique_ptr<test_service::TestService> service;
  std::unique_ptr<Runtime> runtime;
  Peer initiator;
  Peer target;
};

TEST_F(SignalingLoopback, PeersAgreeOnKeysAndSasOverTls) {
  connect_both();
  ASSERT_TRUE(both_ready());
  ASSERT_TRUE(initiator.sas());
  EXPECT_EQ(initiator.sas()->size(), 4u);
  EXPECT_EQ(initiator.sas(), target.sas());
  EXPECT_EQ(target.armed, 1);
  EXPECT_EQ(service->signaling().refused(), 0u);
  EXPECT_EQ(service->signaling().authorized(kChannel), 2u);

  const std::vector<std::uint8_t> plain{7, 8, 9};
  auto opened = core::decrypt_relay_frame(*initiator.cipher(), core::encrypt_relay_frame(*target.cipher(), plain));
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::vector<std::uint8_t>(opened->begin(), opened->end()), plain);

  // The announcements: the target's accept, the initiator's request.
  for (Peer* p : {&initiator, &target}) {
    auto connected = p->events->named("signaling-connected");
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(connected[0], (nlohmann::json{{"session_id", kSession}, {"role", p->role}}));
  }
  auto requests = frames_of("dev-i", "session_request");
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(parse_signaling_envelope(requests[0].text)->payload, (nlohmann::json{{"unattended", true}}));
  EXPECT_EQ(target.count("incoming-session"), 1u);
  EXPECT_TRUE(initiator.metrics->signaling_started());

  // Once the keys exist the target stops re-sending its accept.
  std::this_thread::sleep_for(60ms);
  const auto accepts = frames_of("dev-t", "session_accept").size();
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(frames_of("dev-t", "session_accept").size(), accepts);
  EXPECT_TRUE(initiator.connection->connected->load());
}

TEST_F(SignalingLoopback, RestartedTargetRekeysTheSession) {
  connect_both();
  ASSERT_TRUE(both_ready());
  // The host starts over with a fresh key pair on a new connection.
  stop_signaling_task(std::move(*target.connection));
  target.connection.reset();
  ASSERT_TRUE(eventually([&] { return service->signaling().connections(kChannel) == 1; }));
  target.fresh_keys();
  auto again = connect(target, true);
  ASSERT_TRUE(again) << again.error();
  target.connection = std::move(*again);

  ASSERT_TRUE(eventually([&] { return initiator.count("session-crypto-ready") == 2 && target.count("session-crypto-ready") == 2; }));
  EXPECT_EQ(initiator.events->named("session-crypto-ready")[1]["peer_replaced"], true);
  EXPECT_EQ(initiator.sas(), target.sas());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(target.keys->mutex);
    return target.keys->session.acknowledged;
  }));
  EXPECT_FALSE(frames_of("dev-i", "session_keys_ack").empty());
  auto opened = core::decrypt_relay_frame(*target.cipher(), core::encrypt_relay_frame(*initiator.cipher(), std::vector<std::uint8_t>{1}));
  EXPECT_TRUE(opened);
}

TEST_F(SignalingLoopback, NewerConnectionReplacesTheOlder) {
  connect_both();
  ASSERT_TRUE(both_ready());
  auto second = connect(initiator, true);
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(eventually([&] { return !initiator.connection->connected->load(); }));
  EXPECT_TRUE(initiator.connection->replaced->load());
  // The flag is cleared just before the event goes out.
  ASSERT_TRUE(eventually([&] { return !initiator.events->named("signaling-closed").empty(); }));
  auto closed = initiator.events->named("signaling-closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0], (nlohmann::json{{"session_id", kSession},
                                       {"message", "WebSocket closed: code 1000, reason: connection replaced"},
                                       {"close_code", 1000},
                                       {"close_reason", "connection replaced"}}));
  EXPECT_TRUE(second->connected->load());
  EXPECT_FALSE(second->replaced->load());
  auto queued = envelope_to_text(*initiator.connection, kSession, "dev-i", "hangup", nlohmann::json::object());
  ASSERT_FALSE(queued);
  EXPECT_EQ(queued.error(), "Signaling channel closed");
  stop_signaling_task(std::move(*second));
}

struct EndCase {
  SignalingFault fault;
  std::uint16_t code;
  const char* reason;
  const char* event;
  const char* message;
};

TEST_F(SignalingLoopback, EveryWayTheServiceEndsAConnection) {
  const EndCase cases[] = {
      {SignalingFault::close_with_code, 4001, "bye", "signaling-closed", "WebSocket closed: code 4001, reason: bye"},
      {SignalingFault::close_with_code, 4001, " ", "signaling-closed", "WebSocket closed: code 4001"},
      {SignalingFault::drop_without_close, 0, "", "signaling-closed", "WebSocket stream ended without a close frame"},
      {SignalingFault::go_silent, 0, "", "signaling-error", "Signaling response timed out"},
  };
  for (const EndCase& c : cases) {
    initiator.events->clear();
    auto connection = connect(initiator, true);
    ASSERT_TRUE(connection) << connection.error();
    ASSERT_TRUE(eventually([&] { return service->signaling().authorized(kChannel) == 1; }));
    ASSERT_EQ(service->signaling().fault(kChannel, "dev-i", c.fault, c.code, c.reason), 1u);
    ASSERT_TRUE(eventually([&] { return !connection->connected->load(); })) << c.message;
    // A close frame clears the flag just before its event goes out.
    ASSERT_TRUE(eventually([&] { return !initiator.events->named(c.event).empty(); })) << c.message;
    auto ended = initiator.events->named(c.event);
    ASSERT_EQ(ended.size(), 1u) << c.message;
    EXPECT_EQ(ended[0]["message"], c.message);
    EXPECT_EQ(ended[0]["session_id"], kSession);
    EXPECT_FALSE(connection->replaced->load());
    ASSERT_TRUE(eventually([&] { return service->signaling().connections(kChannel) == 0; }));
  }
}

TEST_F(SignalingLoopback, PongsKeepAConnectionAliveWhileAnotherFallsSilent) {
  connect_both();
  ASSERT_TRUE(both_ready());
  ASSERT_EQ(service->signaling().fault(kChannel, "dev-t", SignalingFault::go_silent), 1u);
  ASSERT_TRUE(eventually([&] { return !target.connection->connected->load(); }));
  EXPECT_EQ(target.events->named("signaling-error").at(0),
            (nlohmann::json{{"session_id", kSession}, {"message", "Signaling response timed out"}}));
  // The initiator heard its pongs all along.
  EXPECT_TRUE(initiator.connection->connected->load());
  EXPECT_GE(frames_of("dev-i", "ping").size(), 3u);
  EXPECT_TRUE(initiator.events->named("signaling-error").empty());
}

TEST_F(SignalingLoopback, StopWritesWhatIsQueuedFirst) {
  auto connection = connect(initiator);
  ASSERT_TRUE(connection) << connection.error();
  for (int n = 0; n < 3; ++n)
    ASSERT_TRUE(envelope_to_text(*connection, kSession, "dev-i", "reconnect_ack", nlohmann::json{{"n", n}}));
  auto connected = connection->connected;
  stop_signaling_task(std::move(*connection));
  ASSERT_TRUE(eventually([&] { return !connected->load(); }));
  ASSERT_TRUE(eventually([&] { return frames_of("dev-i", "reconnect_ack").size() == 3; }));
  EXPECT_TRUE(initiator.events->named("signaling-closed").empty());
  EXPECT_TRUE(initiator.events->named("signaling-error").empty());
}

TEST_F(SignalingLoopback, LoneTargetResendsItsAcceptAndDropsOtherEpochs) {
  auto connection = connect(target);
  ASSERT_TRUE(connection) << connection.error();
  target.connection = std::move(*connection);
  ASSERT_TRUE(eventually([&] { return frames_of("dev-t", "session_accept").size() >= 4; }));

  auto& hub = service->signaling();
  hub.inject(kChannel, "dev-t", R"({"type":"hangup","device_id":"dev-i","epoch":2,"payload":{}})");
  hub.inject(kChannel, "dev-t", "not json");
  hub.inject(kChannel, "dev-t", R"({"type":"hangup","type":"x","device_id":"dev-i"})");
  hub.inject(kChannel, "dev-t", R"({"type":"hangup","device_id":"dev-i","payload":{"reason":"user_closed"}})");
  ASSERT_TRUE(eventually([&] { return target.count("signaling-message") >= 1; }));
  std::this_thread::sleep_for(20ms);
  auto messages = target.events->named("signaling-message");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], (nlohmann::json{{"event_type", "hangup"},
                                         {"session_id", nullptr},
                                         {"payload", {{"reason", "user_closed"}}}}));
  EXPECT_TRUE(target.connection->connected->load());
}

TEST_F(SignalingLoopback, ForgedKeysFromAnyParticipantAreDroppedAndSignalingGoesOn) {
  auto connection = connect(target);
  ASSERT_TRUE(connection) << connection.error();
  ASSERT_TRUE(eventually([&] { return service->signaling().authorized(kChannel) == 1; }));
  service->signaling().inject(
      kChannel, "dev-t",
      R"({"type":"session_keys","device_id":"dev-i","epoch":1,"payload":{"ephemeral_pub":"AAAA",)"
      R"("identity_algorithm":"ed25519","identity_key_version":1,"identity_signature":"AAAA"}})");
  // A message after the forgery still arrives over the same connection.
  service->signaling().inject(kChannel, "dev-t", R"({"type":"hangup","device_id":"dev-i","epoch":1,"payload":{}})");
  ASSERT_TRUE(eventually([&] { return target.count("signaling-message") >= 1; }));
  EXPECT_TRUE(connection->connected->load());
  EXPECT_TRUE(target.events->named("signaling-error").empty());
  EXPECT_TRUE(target.events->named("session-crypto-ready").empty());
}

TEST_F(SignalingLoopback, ConnectFailures) {
  Peer& p = initiator;
  auto request = p.request(service->base_url());
  request.session.signaling.url = "ftp://127.0.0.1/";
  auto r = runtime->block_on(connect_signaling(p.environment, request));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Unsupported signaling scheme: ftp");

  // A port nobody listens on.
  request.session.signaling.url = "https://127.0.0.1:1/";
  r = runtime->block_on(connect_signaling(p.environment, request));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("IPv4 signaling connection error: ")) << r.error();

  // TLS to a plain listener... and an untrusted authority.
  tls::clear_test_trust_anchors();
  request.session.signaling.url = service->base_url();
  r = runtime->block_on(connect_signaling(p.environment, request));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("WebSocket connection error: ")) << r.error();
  // The first attempt's mark stays.
  EXPECT_TRUE(p.metrics->signaling_started());
}

TEST_F(SignalingLoopback, WrongTokenIsTurnedAway) {
  service->set_signaling_token(kChannel, "other");
  auto connection = connect(initiator);
  ASSERT_TRUE(connection) << connection.error();
  ASSERT_TRUE(eventually([&] { return !connection->connected->load(); }));
  EXPECT_EQ(service->signaling().refused(), 1u);
  ASSERT_TRUE(eventually([&] { return !initiator.events->named("signaling-closed").empty(); }));
  EXPECT_EQ(initiator.events->named("signaling-closed").at(0)["close_code"], 4401);
}


TEST_F(SignalingLoopback, OversizedMessageEndsTheConnection) {
  initiator.environment->websocket_limits.max_message_bytes = 512;
  auto connection = connect(initiator);
  ASSERT_TRUE(connection) << connection.error();
  ASSERT_TRUE(eventually([&] { return service->signaling().authorized(kChannel) == 1; }));
  service->signaling().inject(kChannel, "dev-i",
                              R"({"type":"x","device_id":"dev-t","payload":")" + std::string(2048, 'a') + "\"}");
  ASSERT_TRUE(eventually([&] { return !connection->connected->load(); }));
  auto errors = initiator.events->named("signaling-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0]["message"].get<std::string>().starts_with("WebSocket read from error: ")) << errors[0]["message"];
  EXPECT_EQ(errors[0]["transport_error"], true);
  EXPECT_TRUE(initiator.events->named("signaling-message").empty());
}

TEST_F(SignalingLoopback, ByDefaultAMessageOfAFewMegabytesIsRefusedBeforeItIsParsed) {
  auto connection = connect(initiator);
  ASSERT_TRUE(connection) << connection.error();
  ASSERT_TRUE(eventually([&] { return service->signaling().authorized(kChannel) == 1; }));
  // A message well under the bound still arrives.
  service->signaling().inject(kChannel, "dev-i",
                              R"({"type":"x","device_id":"dev-t","payload":")" + std::string(16 * 1024, 'a') + "\"}");
  ASSERT_TRUE(eventually([&] { return initiator.events->named("signaling-message").size() == 1; }));
  service->signaling().inject(kChannel, "dev-i",
                              R"({"type":"x","device_id":"dev-t","payload":")" + std::string(4u << 20, 'a') + "\"}");
  ASSERT_TRUE(eventually([&] { return !connection->connected->load(); }));
  EXPECT_EQ(initiator.events->named("signaling-message").size(), 1u);
}

TEST_F(SignalingLoopback, TriesTheResolvedAddressesInOrder) {
  const auto port = service->port();
  std::vector<boost::asio::ip::tcp::endpoint> answer{
      {boost::asio::ip::make_address_v4("127.0.0.1"), 1},
      {boost::asio::ip::make_address_v4("127.0.0.1"), port}};
  initiator.environment->resolve = [&answer](std::string, std::uint16_t) -> boost::asio::awaitable<dns::ResolveResult> {
    co_return answer;
  };
  auto connection = connect(initiator);
  ASSERT_TRUE(connection) << connection.error();
  stop_signaling_task(std::move(*connection));

  answer = {{boost::asio::ip::make_address_v4("127.0.0.1"), 1}, {boost::asio::ip::make_address_v4("127.0.0.1"), 2}};
  auto refused = connect(initiator);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("IPv4 signaling connection error: ")) << refused.error();
  answer.clear();
  auto none = connect(initiator);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No IPv4 addresses for 127.0.0.1");
}

TEST_F(SignalingLoopback, ApplicationWideSlot) {
  SignalingSlot slot;
  auto send = [&] {
    return runtime->block_on(send_signaling_envelope(slot, kSession, "dev-i", "ready", nlohmann::json::object()));
  };
  auto r = send();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Signaling is not connected");

  auto connection = connect(initiator, true);
  ASSERT_TRUE(connection) << connection.error();
  auto connected = connection->connected;
  slot.connection = std::move(*connection);
  ASSERT_TRUE(send());
  ASSERT_TRUE(eventually([&] { return frames_of("dev-i", "ready").size() == 1; }));

  // An ended reader leaves its connection in the slot, refusing to queue.
  ASSERT_EQ(service->signaling().fault(kChannel, "dev-i", SignalingFault::close_with_code, 4001, "bye"), 1u);
  ASSERT_TRUE(eventually([&] { return !connected->load(); }));
  r = send();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Signaling channel closed");
  EXPECT_TRUE(slot.connection);

  runtime->block_on(disconnect_signaling(slot));
  EXPECT_FALSE(slot.connection);
  runtime->block_on(disconnect_signaling(slot));  // empty: nothing to do

  auto again = connect(initiator, true);
  ASSERT_TRUE(again) << again.error();
  connected = again->connected;
  slot.connection = std::move(*again);
  runtime->block_on(disconnect_signaling(slot));
  ASSERT_TRUE(eventually([&] { return !connected->load(); }));
}

TEST(SignalingPlainLoopback, WsSchemeOverPlainTcp) {
  test_service::ServiceOptions options;
  options.tls = false;
  auto started = test_service::TestService::start(options);
  ASSERT_TRUE(started) << started.error();
  auto& service = **started;
  Runtime runtime{RuntimeOptions{2, 4}};
  auto environment = std::make_shared<SignalingEnvironment>();
  auto events = std::make_shared<RecordingEvents>();
  environment->hooks.events = events;
  environment->resolve = system_host_resolver(runtime);
  SignalingRequest request;
  request.session.id = kSession;
  request.session.signaling.url = service.base_url();  // http: becomes ws
  request.session.signaling.channel_id = "open-channel";
  request.device_id = "dev-i";
  request.identity.parallel_support = std::make_shared<ParallelTransportSupport>(false);
  request.key_state = std::make_shared<KeyExchange>();
  request.role = "initiator";
  auto connection = runtime.block_on(connect_signaling(environment, request));
  ASSERT_TRUE(connection) << connection.error();
  ASSERT_TRUE(eventually([&] { return service.signaling().frames().size() == 1; }));
  // No token: no authorisation frame, the request comes first.
  EXPECT_EQ(parse_signaling_envelope(service.signaling().frames()[0].text)->type, "session_request");
  stop_signaling_task(std::move(*connection));
  runtime.stop();
  service.stop();
}

}  // namespace
}  // namespace kavlud::signaling::loopback
