// The message handling and the signed key exchange between two peers whose
// envelopes are carried by hand, with every refusal and its text.

#include "signaling/message_handling.hpp"
#include "tests/recording_events.hpp"

#include "kavlud/core/crypto/base64.hpp"
#include "kavlud/core/crypto/identity.hpp"
#include "kavlud/core/crypto/relay_cipher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <limits>

namespace kavlud::signaling {
namespace {

using ::testing::HasSubstr;

using testing::RecordingEvents;

constexpr std::string_view kSession = "sess-1";
constexpr std::uint64_t kEpoch = 5;

struct Keys {
  std::string private_key;
  std::string public_key;
};

Keys make_keys() {
  Keys keys;
  keys.private_key = core::generate_device_identity().value();
  keys.public_key = core::identity_public_key(keys.private_key).value();
  return keys;
}

struct Peer {
  Peer(std::string role_, std::string device_, std::string peer_device, const Keys& own, const Keys& peer,
       bool capable = false)
      : role(std::move(role_)), device(std::move(device_)) {
    identity.peer_device_id = std::move(peer_device);
    identity.local_identity_key = own.private_key;
    identity.local_key_version = role == "initiator" ? 2 : 3;
    identity.peer_identity_key = peer.public_key;
    identity.peer_key_version = role == "initiator" ? 3 : 2;
    identity.parallel_support = std::make_shared<ParallelTransportSupport>(capable);
    keys.session = core::RelayKeySession(std::string(kSession), role == "target");
    keys.session.set_sas_pairing_code("482913");
    auto [t, r] = make_channel<std::string>(64);
    tx = std::move(t);
    rx = std::move(r);
    hooks.events = events;
    hooks.arm_sas_capture_mask = [this] { ++armed; };
  }

  MessageContext context() {
    MessageContext c;
    c.role = role;
    c.session_id = kSession;
    c.device_id = device;
    c.epoch = kEpoch;
    c.outgoing = &tx;
    c.key_exchange = &keys;
    c.identity = &identity;
    c.metrics = &metrics;
    c.hooks = &hooks;
    return c;
  }

  std::expected<void, std::string> receive(const Envelope& envelope) {
    return handle_signaling_message(context(), envelope);
  }

  // Every envelope queued so far.
  std::vector<Envelope> sent() {
    std::vector<Envelope> out;
    while (auto text = rx.try_receive()) out.push_back(parse_signaling_envelope(*text).value());
    return out;
  }

  std::optional<std::string> sas() {
    std::lock_guard lock(keys.mutex);
    return keys.session.sas;
  }
  std::shared_ptr<core::RelayCipher> cipher() {
    std::lock_guard lock(keys.mutex);
    return keys.session.cipher;
  }

  std::string role;
  std::string device;
  SessionIdentityContext identity;
  KeyExchange keys;
  Sender<std::string> tx;
  Receiver<std::string> rx;
  metrics::SessionMetrics metrics;
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  SignalingHooks hooks;
  int armed = 0;
};

Envelope envelope(std::string type, std::string device, std::optional<nlohmann::json> payload,
                  std::optional<std::string> session = std::string(kSession)) {
  return Envelope{std::move(type), std::move(session), std::move(device), std::move(payload), kEpoch};
}

class KeyExchangeTest : public ::testing::Test {
 protected:
  Keys initiator_keys = make_keys();
  Keys target_keys = make_keys();
  Peer initiator{"initiator", "dev-i", "dev-t", initiator_keys, target_keys};
  Peer target{"target", "dev-t", "dev-i", target_keys, initiator_keys};
  Envelope keys_t_before_rekey_;

  // Initiator sees the target's accept and sends its keys.
  Envelope initiator_keys_envelope() {
    EXPECT_TRUE(initiator.receive(envelope("session_accept", "dev-t", nlohmann::json::object())));
    auto sent = initiator.sent();
    EXPECT_EQ(sent.size(), 1u);
    return sent.at(0);
  }

  // The full exchange; returns the target's session_keys.
  Envelope agree() {
    const Envelope keys_i = initiator_keys_envelope();
    EXPECT_TRUE(target.receive(keys_i));
    auto answer = target.sent();
    EXPECT_EQ(answer.size(), 1u);
    EXPECT_TRUE(initiator.receive(answer.at(0)));
    return answer.at(0);
  }
};

TEST_F(KeyExchangeTest, BothSidesAgreeOnKeysAndSas) {
  const Envelope keys_i = initiator_keys_envelope();
  EXPECT_EQ(keys_i.type, "session_keys");
  EXPECT_EQ(keys_i.session_id, kSession);
  EXPECT_EQ(keys_i.epoch, kEpoch);
  EXPECT_EQ((*keys_i.payload)["identity_algorithm"], "ed25519");
  EXPECT_EQ((*keys_i.payload)["identity_key_version"], 2);
  EXPECT_FALSE(keys_i.payload->contains("parallel_transport_v1"));
  // The accept itself still reaches the front end.
  ASSERT_EQ(initiator.events->named("signaling-message").size(), 1u);
  EXPECT_EQ(initiator.events->named("signaling-message")[0]["event_type"], "session_accept");

  ASSERT_TRUE(target.receive(keys_i));
  auto answer = target.sent();
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].type, "session_keys");
  ASSERT_TRUE(initiator.receive(answer[0]));
  EXPECT_TRUE(initiator.sent().empty()) << "the initiator's keys were already sent";

  ASSERT_TRUE(initiator.sas());
  EXPECT_EQ(initiator.sas(), target.sas());
  EXPECT_EQ(initiator.sas()->size(), 4u);
  EXPECT_EQ(target.armed, 1);
  EXPECT_EQ(initiator.armed, 0);
  EXPECT_NE(initiator.metrics.crypto_ready_unix_ms.load(), 0u);
  EXPECT_NE(target.metrics.crypto_ready_unix_ms.load(), 0u);

  for (Peer* peer : {&initiator, &target}) {
    auto ready = peer->events->named("session-crypto-ready");
    ASSERT_EQ(ready.size(), 1u) << peer->role;
    EXPECT_EQ(ready[0], (nlohmann::json{{"session_id", kSession},
                                        {"role", peer->role},
                                        {"parallel_transport_v1", false},
                                        {"peer_replaced", false},
                                        {"session_sas", *initiator.sas()}}));
  }

  // A frame sealed by one side opens on the other.
  const std::vector<std::uint8_t> plain{1, 2, 3};
  auto sealed = core::encrypt_relay_frame(*initiator.cipher(), plain);
  auto opened = core::decrypt_relay_frame(*target.cipher(), sealed);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(std::equal(opened->begin(), opened->end(), plain.begin(), plain.end()));

  // The same keys again: no second event; the target still answers.
  ASSERT_TRUE(target.receive(keys_i));
  EXPECT_EQ(target.sent().size(), 1u);
  ASSERT_TRUE(initiator.receive(answer[0]));
  EXPECT_TRUE(initiator.sent().empty());
  EXPECT_EQ(initiator.events->named("session-crypto-ready").size(), 1u);
  EXPECT_EQ(target.events->named("session-crypto-ready").size(), 1u);
}

TEST_F(KeyExchangeTest, InitiatorAnswersKeysItHasNotSentYet) {
  // The target's keys arrive before any accept.
  Peer fresh_target{"target", "dev-t", "dev-i", target_keys, initiator_keys};
  ASSERT_TRUE(send_session_keys(fresh_target.context()));
  auto keys_t = fresh_target.sent().at(0);
  ASSERT_TRUE(initiator.receive(keys_t));
  auto answer = initiator.sent();
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].type, "session_keys");
}

TEST_F(KeyExchangeTest, RekeyDerivesNewKeysAndIsAcknowledged) {
  initiator.keys.session.rekey_allowed = true;
  keys_t_before_rekey_ = agree();
  const auto old_sas = initiator.sas();
  initiator.events->clear();

  // The target starts over with a fresh key pair (a restarted host).
  Peer restarted{"target", "dev-t", "dev-i", target_keys, initiator_keys};
  ASSERT_TRUE(send_session_keys(restarted.context()));
  const Envelope new_keys = restarted.sent().at(0);
  ASSERT_TRUE(initiator.receive(new_keys));
  auto sent = initiator.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, "session_keys_ack");
  auto ready = initiator.events->named("session-crypto-ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0]["peer_replaced"], true);
  EXPECT_EQ(initiator.identity.parallel_support->negotiated.load(), kParallelUnsupported);

  // The restarted target takes the initiator's keys and then its ack.
  const Envelope keys_i = initiator_keys_envelope();
  ASSERT_TRUE(restarted.receive(keys_i));
  (void)restarted.sent();
  EXPECT_EQ(restarted.sas(), initiator.sas());
  EXPECT_NE(initiator.sas(), old_sas);
  ASSERT_TRUE(restarted.receive(sent[0]));
  EXPECT_TRUE(restarted.keys.session.acknowledged);

  // The rekey's key once more: acknowledged again, no new event.
  initiator.events->clear();
  ASSERT_TRUE(initiator.receive(new_keys));
  auto again = initiator.sent();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].type, "session_keys_ack");
  EXPECT_TRUE(initiator.events->named("session-crypto-ready").empty());

  // A key that a rekey replaced changes nothing and needs no answer.
  ASSERT_TRUE(initiator.receive(keys_t_before_rekey_));
  EXPECT_TRUE(initiator.sent().empty());
  EXPECT_TRUE(initiator.events->named("session-crypto-ready").empty());
}

TEST_F(KeyExchangeTest, ParallelTransportIsOfferedSignedAndAgreed) {
  Peer i{"initiator", "dev-i", "dev-t", initiator_keys, target_keys, true};
  Peer t{"target", "dev-t", "dev-i", target_keys, initiator_keys, true};
  ASSERT_TRUE(i.receive(envelope("session_accept", "dev-t", nlohmann::json::object())));
  const Envelope keys_i = i.sent().at(0);
  EXPECT_EQ((*keys_i.payload)["parallel_transport_v1"], true);
  ASSERT_TRUE(keys_i.payload->contains("parallel_transport_signature"));
  ASSERT_TRUE(t.receive(keys_i));
  EXPECT_EQ(t.identity.parallel_support->negotiated.load(), kParallelSupported);
  const Envelope keys_t = t.sent().at(0);
  EXPECT_EQ((*keys_t.payload)["parallel_transport_v1"], true);
  ASSERT_TRUE(i.receive(keys_t));
  EXPECT_EQ(i.identity.parallel_support->negotiated.load(), kParallelSupported);
  EXPECT_EQ(i.events->named("session-crypto-ready").at(0)["parallel_transport_v1"], true);

  // Agreed parallel-transport messages from the peer go to the back end;
  // our own echo and other senders go to the front end.
  const nlohmann::json offer{{"parallel_transport_v1", {{"kind", "offer"}}}};
  ASSERT_TRUE(i.receive(envelope("connected", "dev-t", offer)));
  ASSERT_EQ(i.events->named("parallel-transport-message").size(), 1u);
  EXPECT_EQ(i.events->named("parallel-transport-message")[0],
            (nlohmann::json{{"session_id", kSession}, {"role", "initiator"}, {"payload", offer}}));
  ASSERT_TRUE(i.receive(envelope("connected", "dev-i", offer)));
  ASSERT_TRUE(i.receive(envelope("connected", "dev-t", offer, std::string("other-session"))));
  EXPECT_EQ(i.events->named("parallel-transport-message").size(), 1u);

  // A claim of support that is not signed is not the peer's: the message is
  // dropped and changes nothing.
  Peer t2{"target", "dev-t", "dev-i", target_keys, initiator_keys, true};
  Envelope unsigned_keys = keys_i;
  unsigned_keys.payload->erase("parallel_transport_signature");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(t2.receive(unsigned_keys));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("Parallel transport support is not signed"));
  EXPECT_EQ(t2.identity.parallel_support->negotiated.load(), kParallelUnknown);
  EXPECT_TRUE(t2.sent().empty());
}

TEST_F(KeyExchangeTest, ConnectedBeforeAgreementGoesToTheFrontEnd) {
  ASSERT_TRUE(initiator.receive(envelope("connected", "dev-t", nlohmann::json{{"parallel_transport_v1", {}}})));
  EXPECT_TRUE(initiator.events->named("parallel-transport-message").empty());
  ASSERT_EQ(initiator.events->named("signaling-message").size(), 1u);
}

TEST_F(KeyExchangeTest, SessionKeysRefusals) {
  const Envelope keys_i = initiator_keys_envelope();
  const Keys stranger = make_keys();
  // Signed over an all-zero key: verifies, then the key itself is refused.
  const std::string zero_key = core::base64_encode(std::vector<std::uint8_t>(32, 0));
  const std::string zero_signature =
      core::sign_session_keys(initiator_keys.private_key, kSession, kEpoch, "dev-i", "dev-t", "initiator", 2, zero_key)
          .value();

  struct Case {
    const char* name;
    std::function<void(Envelope&, Peer&)> change;
    const char* error;
  };
  const Case cases[] = {
      {"no key", [](Envelope& e, Peer&) { e.payload->erase("ephemeral_pub"); }, "session_keys is missing ephemeral_pub"},
      {"key not text", [](Envelope& e, Peer&) { (*e.payload)["ephemeral_pub"] = 1; },
       "session_keys is missing ephemeral_pub"},
      {"other sender", [](Envelope& e, Peer&) { e.device_id = "dev-x"; },
       "Key received from an unexpected session participant"},
      {"algorithm", [](Envelope& e, Peer&) { (*e.payload)["identity_algorithm"] = "rsa"; },
       "Unsupported identity algorithm"},
      {"no algorithm", [](Envelope& e, Peer&) { e.payload->erase("identity_algorithm"); },
       "Unsupported identity algorithm"},
      {"version", [](Envelope& e, Peer&) { (*e.payload)["identity_key_version"] = 3; }, "Identity key version mismatch"},
      {"version 2^32", [](Envelope& e, Peer&) { (*e.payload)["identity_key_version"] = 4294967296ull; },
       "Identity key version mismatch"},
      {"version text", [](Envelope& e, Peer&) { (*e.payload)["identity_key_version"] = "2"; },
       "Identity key version mismatch"},
      {"registered 0",
       [](Envelope& e, Peer& p) {
         p.identity.peer_key_version = 0;
         (*e.payload)["identity_key_version"] = 0;
       },
       "Identity key version mismatch"},
      {"no peer key", [](Envelope&, Peer& p) { p.identity.peer_identity_key.reset(); },
       "Control plane did not return the peer device key"},
      {"no signature", [](Envelope& e, Peer&) { e.payload->erase("identity_signature"); },
       "session_keys is missing a signature"},
      {"wrong signer", [&](Envelope&, Peer& p) { p.identity.peer_identity_key = stranger.public_key; },
       "session_keys signature verification failed"},
      {"zero key",
       [&](Envelope& e, Peer&) {
         (*e.payload)["ephemeral_pub"] = zero_key;
         (*e.payload)["identity_signature"] = zero_signature;
       },
       "Invalid peer ephemeral key"},
  };
  // A message that does not verify may come from anyone the server relays:
  // it is dropped with a log line and signaling goes on. Only our own missing
  // peer key, or a key the peer really signed but that is unusable, ends it.
  const std::set<std::string> fatal = {"no peer key", "zero key"};
  for (const Case& c : cases) {
    Peer t{"target", "dev-t", "dev-i", target_keys, initiator_keys};
    Envelope e = keys_i;
    c.change(e, t);
    ::testing::internal::CaptureStderr();
    auto result = t.receive(e);
    const std::string log = ::testing::internal::GetCapturedStderr();
    if (fatal.contains(c.name)) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    } else {
      ASSERT_TRUE(result) << c.name << ": " << result.error();
      EXPECT_THAT(log, HasSubstr(std::string("Dropped a session_keys message that could not be verified: ") + c.error))
          << c.name;
    }
    EXPECT_TRUE(t.sent().empty()) << c.name;
    EXPECT_TRUE(t.events->named("session-crypto-ready").empty()) << c.name;
    std::lock_guard lock(t.keys.mutex);
    EXPECT_FALSE(t.keys.session.peer_ephemeral_public_key) << c.name;
  }
}

TEST_F(KeyExchangeTest, SessionKeysAckRefusals) {
  initiator.keys.session.rekey_allowed = true;
  agree();
  Peer restarted{"target", "dev-t", "dev-i", target_keys, initiator_keys};
  ASSERT_TRUE(send_session_keys(restarted.context()));
  ASSERT_TRUE(initiator.receive(restarted.sent().at(0)));
  const Envelope ack = initiator.sent().at(0);
  ASSERT_EQ(ack.type, "session_keys_ack");

  struct Case {
    const char* name;
    std::function<void(Envelope&, Peer&)> change;
    const char* error;
  };
  const Case cases[] = {
      {"no acked key", [](Envelope& e, Peer&) { e.payload->erase("ephemeral_pub"); },
       "session_keys_ack is missing ephemeral_pub"},
      {"no sender key", [](Envelope& e, Peer&) { e.payload->erase("sender_ephemeral_pub"); },
       "session_keys_ack is missing sender_ephemeral_pub"},
      {"no signature", [](Envelope& e, Peer&) { e.payload->erase("identity_signature"); },
       "session_keys_ack is missing a signature"},
      {"other sender", [](Envelope& e, Peer&) { e.device_id = "dev-x"; },
       "Key acknowledgment received from an unexpected participant"},
      {"algorithm", [](Envelope& e, Peer&) { (*e.payload)["identity_algorithm"] = "x"; },
       "Invalid session_keys_ack identity scheme"},
      {"version", [](Envelope& e, Peer&) { (*e.payload)["identity_key_version"] = 9; },
       "Invalid session_keys_ack identity scheme"},
      {"no peer key", [](Envelope&, Peer& p) { p.identity.peer_identity_key.reset(); },
       "Control plane did not return the peer device key"},
      {"forged", [](Envelope& e, Peer&) { (*e.payload)["ephemeral_pub"] = (*e.payload)["sender_ephemeral_pub"]; },
       "session_keys_ack signature verification failed"},
  };
  for (const Case& c : cases) {
    Peer t{"target", "dev-t", "dev-i", target_keys, initiator_keys};
    Envelope e = ack;
    c.change(e, t);
    ::testing::internal::CaptureStderr();
    auto result = t.receive(e);
    const std::string log = ::testing::internal::GetCapturedStderr();
    if (std::string_view(c.name) == "no peer key") {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    } else {
      ASSERT_TRUE(result) << c.name << ": " << result.error();
      EXPECT_THAT(log, HasSubstr(std::string("Dropped a session_keys_ack message that could not be verified: ") + c.error))
          << c.name;
    }
  }
  // On an initiator, or as our own echo, an ack only reaches the front end.
  ASSERT_TRUE(initiator.receive(ack));
  Peer t{"target", "dev-t", "dev-i", target_keys, initiator_keys};
  Envelope echo = ack;
  echo.device_id = "dev-t";
  ASSERT_TRUE(t.receive(echo));
  EXPECT_EQ(t.events->named("signaling-message").size(), 1u);
}

TEST_F(KeyExchangeTest, SessionRequestPromptsAndIsAnswered) {
  ASSERT_TRUE(target.receive(envelope("session_request", "dev-i", nlohmann::json{{"unattended", "yes"}})));
  ASSERT_TRUE(target.receive(envelope("session_request", "dev-i", nlohmann::json{{"unattended", true}})));
  ASSERT_TRUE(target.receive(envelope("session_request", "dev-i", std::nullopt, std::nullopt)));
  auto prompts = target.events->named("incoming-session");
  ASSERT_EQ(prompts.size(), 3u);
  EXPECT_EQ(prompts[0], (nlohmann::json{{"session_id", kSession}, {"initiator", nullptr}, {"unattended", false}}));
  EXPECT_EQ(prompts[1]["unattended"], true);
  EXPECT_EQ(prompts[2]["unattended"], false);
  auto answers = target.sent();
  ASSERT_EQ(answers.size(), 3u);
  for (const Envelope& a : answers) {
    EXPECT_EQ(a.type, "session_accept");
    EXPECT_EQ(a.payload, nlohmann::json::object());
  }
  EXPECT_TRUE(target.events->named("signaling-message").empty());

  // Nobody but the session's peer starts it.
  ASSERT_TRUE(target.receive(envelope("session_request", "dev-x", nlohmann::json::object())));
  ASSERT_TRUE(target.receive(envelope("session_request", "dev-i", nlohmann::json::object(), std::string("s-2"))));
  EXPECT_EQ(target.events->named("incoming-session").size(), 3u);
  EXPECT_TRUE(target.sent().empty());

  // An initiator prompts but does not answer.
  ASSERT_TRUE(initiator.receive(envelope("session_request", "dev-t", nlohmann::json::object())));
  EXPECT_EQ(initiator.events->named("incoming-session").size(), 1u);
  EXPECT_TRUE(initiator.sent().empty());
}

TEST_F(KeyExchangeTest, OtherMessagesReachTheFrontEnd) {
  ASSERT_TRUE(initiator.receive(envelope("pong", "dev-t", nlohmann::json::object())));
  ASSERT_TRUE(initiator.receive(envelope("hangup", "dev-t", nlohmann::json{{"reason", "user_closed"}})));
  ASSERT_TRUE(initiator.receive(envelope("ping", "dev-t", std::nullopt, std::nullopt)));
  ASSERT_TRUE(initiator.receive(envelope("session_keys", "dev-i", nlohmann::json{{"x", 1}})));
  ASSERT_TRUE(initiator.receive(envelope("session_keys", "dev-t", std::nullopt)));
  auto messages = initiator.events->named("signaling-message");
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], (nlohmann::json{{"event_type", "hangup"},
                                         {"session_id", kSession},
                                         {"payload", {{"reason", "user_closed"}}}}));
  EXPECT_EQ(messages[1], (nlohmann::json{{"event_type", "ping"}, {"session_id", nullptr}, {"payload", nullptr}}));
  EXPECT_EQ(messages[2]["event_type"], "session_keys");
  EXPECT_TRUE(initiator.sent().empty());
}

TEST_F(KeyExchangeTest, MissingLocalKeyEndsTheConnection) {
  initiator.identity.local_identity_key.reset();
  auto result = initiator.receive(envelope("session_accept", "dev-t", nlohmann::json::object()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Local device identity key is missing");
}

TEST_F(KeyExchangeTest, ClosedQueueIsReported) {
  initiator.rx = Receiver<std::string>();
  auto result = initiator.receive(envelope("session_accept", "dev-t", nlohmann::json::object()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Signaling channel closed");
}

TEST(SessionIdentityKeys, NeedsBothKeys) {
  records::RemoteSession session;
  session.initiator_device_id = "dev-i";
  session.target_device_id = "dev-t";
  session.target = records::SessionPeer{};
  session.target->identity_public_key = "pub-t";
  session.target->identity_key_version = 4;
  LocalIdentity local{std::string("priv"), 0};
  auto keys = check_session_identity_keys(local, session, "initiator", nullptr);
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_EQ(keys->peer_device_id, "dev-t");
  EXPECT_EQ(keys->peer_public_key, "pub-t");
  EXPECT_EQ(keys->peer_key_version, 4u);
  EXPECT_EQ(keys->local_key_version, 0u);

  const std::string refusal = "Session requires verified identity keys for both devices";
  // Any other role takes the initiator as its peer, which has no record here.
  EXPECT_EQ(check_session_identity_keys(local, session, "target", nullptr).error(), refusal);
  EXPECT_EQ(check_session_identity_keys(local, session, "viewer", nullptr).error(), refusal);
  EXPECT_EQ(check_session_identity_keys(LocalIdentity{}, session, "initiator", nullptr).error(), refusal);
  session.target->identity_key_version = 0;
  EXPECT_EQ(check_session_identity_keys(local, session, "initiator", nullptr).error(), refusal);
  session.target->identity_key_version = 4;
  session.target->identity_public_key.reset();
  EXPECT_EQ(check_session_identity_keys(local, session, "initiator", nullptr).error(), refusal);
}

}  // namespace
}  // namespace kavlud::signaling
