#include "signaling/message_handling.hpp"

#include "common/json.hpp"
#include "common/log.hpp"
#include "kavlud/core/crypto/identity.hpp"

#include <array>
#include <limits>
#include <variant>

namespace kavlud::signaling {

namespace {

using Result = std::expected<void, std::string>;

Result fail(std::string_view text) { return std::unexpected(std::string(text)); }

void emit(const MessageContext& context, std::string_view event, const nlohmann::json& payload) {
  if (context.hooks != nullptr && context.hooks->events) (void)context.hooks->events->emit_all(event, payload);
}

void hand_on(const MessageContext& context, const Envelope& envelope) {
  nlohmann::json event = nlohmann::json::object();
  event["event_type"] = envelope.type;
  event["session_id"] = envelope.session_id ? nlohmann::json(*envelope.session_id) : nlohmann::json(nullptr);
  event["payload"] = envelope.payload ? *envelope.payload : nlohmann::json(nullptr);
  emit(context, "signaling-message", event);
}

// The fields of a key message or its acknowledgment that the checks look at.
// A field that is missing or of another type is absent: the checks say which
// one they needed.
struct KeyFields {
  std::optional<std::string> ephemeral_pub;
  std::optional<std::string> sender_ephemeral_pub;
  std::optional<std::string> identity_signature;
  std::optional<std::string> identity_algorithm;
  std::optional<std::uint32_t> identity_key_version;
  bool parallel_transport_v1 = false;  // only a literal true counts
  std::optional<std::string> parallel_transport_signature;
};

template <auto Member>
Result string_field(const json::Value& value, KeyFields& fields) {
  if (const std::string* text = value.as_string()) fields.*Member = *text;
  return {};
}

Result version_field(const json::Value& value, KeyFields& fields) {
  const auto* n = std::get_if<std::uint64_t>(&value.data());
  if (n != nullptr && *n <= std::numeric_limits<std::uint32_t>::max()) {
    fields.identity_key_version = static_cast<std::uint32_t>(*n);
  }
  return {};
}

Result parallel_field(const json::Value& value, KeyFields& fields) {
  const auto* flag = std::get_if<bool>(&value.data());
  fields.parallel_transport_v1 = flag != nullptr && *flag;
  return {};
}

constexpr json::FieldKind kLoose = json::FieldKind::optional;
constexpr std::array<json::Field<KeyFields>, 7> kKeyFields{{
    {"ephemeral_pub", {}, kLoose, &string_field<&KeyFields::ephemeral_pub>},
    {"sender_ephemeral_pub", {}, kLoose, &string_field<&KeyFields::sender_ephemeral_pub>},
    {"identity_signature", {}, kLoose, &string_field<&KeyFields::identity_signature>},
    {"identity_algorithm", {}, kLoose, &string_field<&KeyFields::identity_algorithm>},
    {"identity_key_version", {}, kLoose, &version_field},
    {"parallel_transport_v1", {}, kLoose, &parallel_field},
    {"parallel_transport_signature", {}, kLoose, &string_field<&KeyFields::parallel_transport_signature>},
}};

// The envelope keeps its payload as a JSON value for the events it hands on;
// the key fields are read from it with the record reader. A payload that is
// not an object has none of them.
template <class R, std::size_t N>
R read_loose_fields(const nlohmann::json& payload, const std::array<json::Field<R>, N>& table) {
  R fields{};
  if (!payload.is_object()) return fields;
  std::string text;
  try {
    text = json::dump_compact(payload);
  } catch (const nlohmann::json::exception&) {
    return fields;
  }
  const auto value = json::parse(text, std::numeric_limits<std::size_t>::max());
  if (!value) return fields;
  (void)json::read_record(*value, json::RecordSpec{"payload", json::ArrayForm::refused}, table, fields);
  return fields;
}

KeyFields read_key_fields(const nlohmann::json& payload) { return read_loose_fields(payload, kKeyFields); }

// What a session request asks for: a missing or non-boolean "unattended" is
// false.
struct RequestFields {
  bool unattended = false;
};

constexpr std::array<json::Field<RequestFields>, 1> kRequestFields{{
    {"unattended", {}, kLoose,
     [](const json::Value& value, RequestFields& fields) -> Result {
       const auto* flag = std::get_if<bool>(&value.data());
       fields.unattended = flag != nullptr && *flag;
       return {};
     }},
}};

RequestFields read_request_fields(const nlohmann::json& payload) { return read_loose_fields(payload, kRequestFields); }

// Whether the envelope comes from the session's peer and names no other
// session. Only such envelopes may start a session or steer the transport.
bool from_peer_of_this_session(const MessageContext& context, const Envelope& envelope) {
  if (envelope.device_id != context.identity->peer_device_id) return false;
  return !envelope.session_id || envelope.session_id->empty() || *envelope.session_id == context.session_id;
}

void on_session_request(const MessageContext& context, const Envelope& envelope) {
  // A request from anyone but the session's peer (our own echo, a stale
  // participant) neither prompts the user nor gets an answer.
  if (!from_peer_of_this_session(context, envelope)) return;
  bool unattended = false;
  if (envelope.payload) unattended = read_request_fields(*envelope.payload).unattended;
  nlohmann::json prompt = nlohmann::json::object();
  prompt["session_id"] = std::string(context.session_id);
  prompt["initiator"] = nullptr;
  prompt["unattended"] = unattended;
  emit(context, "incoming-session", prompt);
  if (context.role == "target") {
    (void)queue_envelope(*context.outgoing, message_type::session_accept, context.session_id, context.device_id,
                         nlohmann::json::object(), context.epoch);
  }
}

// A key message that fails these checks is not known to come from the peer:
// anyone the server relays can send one. Such a message changes nothing.
Result check_peer_session_keys(const MessageContext& context, const Envelope& envelope, const KeyFields& fields) {
  const SessionIdentityContext& identity = *context.identity;
  if (!fields.ephemeral_pub) return fail("session_keys is missing ephemeral_pub");
  if (envelope.device_id != identity.peer_device_id) return fail("Key received from an unexpected session participant");
  if (fields.identity_algorithm != "ed25519") return fail("Unsupported identity algorithm");
  const auto version = fields.identity_key_version;
  if (!version || *version != identity.peer_key_version || identity.peer_key_version == 0)
    return fail("Identity key version mismatch");
  if (!fields.identity_signature) return fail("session_keys is missing a signature");
  const std::string_view signer_role = context.role == "initiator" ? core::kRoleTarget : core::kRoleInitiator;
  KAVLUD_TRY(core::verify_session_keys(*identity.peer_identity_key, *fields.identity_signature, context.session_id,
                                       context.epoch, envelope.device_id, context.device_id, signer_role, *version,
                                       *fields.ephemeral_pub));
  if (fields.parallel_transport_v1) {
    if (!fields.parallel_transport_signature) return fail("Parallel transport support is not signed");
    const std::string parallel_role = std::string(signer_role) + std::string(core::kParallelTransportRoleSuffix);
    KAVLUD_TRY(core::verify_session_keys(*identity.peer_identity_key, *fields.parallel_transport_signature,
                                         context.session_id, context.epoch, envelope.device_id, context.device_id,
                                         parallel_role, *version, *fields.ephemeral_pub));
  }
  return {};
}

// Ending signaling over an unverified message would let any relayed
// participant end the session; the message is dropped instead.
void drop_unverified(std::string_view type, std::string_view reason) {
  log_line("signaling", "Dropped a " + std::string(type) + " message that could not be verified: " + std::string(reason));
}

Result on_session_keys(const MessageContext& context, const Envelope& envelope) {
  const KeyFields fields = read_key_fields(*envelope.payload);
  const SessionIdentityContext& identity = *context.identity;
  ParallelTransportSupport& parallel = *identity.parallel_support;
  // Without the peer's key no message can ever be verified: that is our
  // failure, not the message's.
  if (!identity.peer_identity_key) return fail("Control plane did not return the peer device key");
  if (auto checked = check_peer_session_keys(context, envelope, fields); !checked) {
    drop_unverified(envelope.type, checked.error());
    return {};
  }
  const std::string& ephemeral = *fields.ephemeral_pub;
  const bool peer_parallel = fields.parallel_transport_v1;
  std::uint8_t unknown = kParallelUnknown;
  parallel.negotiated.compare_exchange_strong(
      unknown, peer_parallel && parallel.local_capable ? kParallelSupported : kParallelUnsupported);

  const bool initiator = context.role == "initiator";
  bool was_ready = false;
  core::PeerKeyUpdate outcome{};
  bool need_send = false;
  std::optional<std::string> local_public;
  {
    std::lock_guard lock(context.key_exchange->mutex);
    core::RelayKeySession& keys = context.key_exchange->session;
    was_ready = keys.cipher != nullptr;
    auto accepted = keys.accept_peer_ephemeral(ephemeral);
    if (!accepted) return fail("Invalid peer ephemeral key");
    outcome = *accepted;
    need_send = !keys.session_keys_sent || !initiator;
    if (initiator && (outcome == core::PeerKeyUpdate::Rekeyed || outcome == core::PeerKeyUpdate::SameAsLastRekey)) {
      local_public = KAVLUD_TRY(keys.local_ephemeral_public());
    }
  }
  const bool rekeyed = outcome == core::PeerKeyUpdate::Rekeyed;
  if (rekeyed) parallel.negotiated.store(kParallelUnsupported);
  if (need_send) KAVLUD_TRY(send_session_keys(context));
  if (initiator && (rekeyed || outcome == core::PeerKeyUpdate::SameAsLastRekey)) {
    if (!local_public) return fail("Local initiator X25519 key is missing");
    KAVLUD_TRY(send_session_keys_ack(context, *local_public, ephemeral));
  }
  if (!was_ready || rekeyed) {
    bool ready = false;
    std::optional<std::string> sas;
    {
      std::lock_guard lock(context.key_exchange->mutex);
      ready = context.key_exchange->session.cipher != nullptr;
      sas = context.key_exchange->session.sas;
    }
    if (ready) {
      if (context.metrics != nullptr) metrics::mark_crypto_ready(*context.metrics);
      if (context.role == "target" && sas && context.hooks != nullptr && context.hooks->arm_sas_capture_mask)
        context.hooks->arm_sas_capture_mask();
      nlohmann::json event = nlohmann::json::object();
      event["session_id"] = std::string(context.session_id);
      event["role"] = std::string(context.role);
      event["parallel_transport_v1"] = parallel.negotiated.load() == kParallelSupported;
      event["peer_replaced"] = rekeyed;
      if (sas) event["session_sas"] = *sas;
      emit(context, "session-crypto-ready", event);
    }
  }
  return {};
}

}  // namespace

Result queue_envelope(Sender<std::string>& outgoing, std::string_view type, std::string_view session_id,
                      std::string_view device_id, const nlohmann::json& payload, std::uint64_t epoch) {
  if (outgoing.try_send(signaling_envelope_text(type, session_id, device_id, payload, epoch)) != SendStatus::sent)
    return fail("Signaling channel closed");
  return {};
}

Result send_session_keys(const MessageContext& context) {
  const SessionIdentityContext& identity = *context.identity;
  const ParallelTransportSupport& parallel = *identity.parallel_support;
  // Held to the end, so that two senders cannot interleave their keys.
  std::lock_guard lock(context.key_exchange->mutex);
  core::RelayKeySession& keys = context.key_exchange->session;
  auto local_public = keys.local_ephemeral_public();
  if (!local_public) return fail("Could not create ephemeral X25519 key");
  keys.session_keys_sent = true;
  nlohmann::json payload = nlohmann::json::object();
  payload["ephemeral_pub"] = *local_public;
  const std::uint8_t negotiated = parallel.negotiated.load();
  const bool offer_parallel =
      parallel.local_capable &&
      ((context.role == "initiator" && negotiated == kParallelUnknown) || negotiated == kParallelSupported);
  if (offer_parallel) payload["parallel_transport_v1"] = true;
  if (!identity.local_identity_key) return fail("Local device identity key is missing");
  payload["identity_signature"] = KAVLUD_TRY(core::sign_session_keys(
      *identity.local_identity_key, context.session_id, context.epoch, context.device_id, identity.peer_device_id,
      context.role, identity.local_key_version, *local_public));
  payload["identity_algorithm"] = "ed25519";
  payload["identity_key_version"] = identity.local_key_version;
  if (offer_parallel) {
    const std::string parallel_role = std::string(context.role) + std::string(core::kParallelTransportRoleSuffix);
    payload["parallel_transport_signature"] = KAVLUD_TRY(core::sign_session_keys(
        *identity.local_identity_key, context.session_id, context.epoch, context.device_id, identity.peer_device_id,
        parallel_role, identity.local_key_version, *local_public));
  }
  return queue_envelope(*context.outgoing, message_type::session_keys, context.session_id, context.device_id, payload,
                        context.epoch);
}

Result send_session_keys_ack(const MessageContext& context, std::string_view local_public_key,
                             std::string_view acknowledged_key) {
  const SessionIdentityContext& identity = *context.identity;
  if (!identity.local_identity_key) return fail("Local device identity key is missing");
  nlohmann::json payload = nlohmann::json::object();
  payload["identity_signature"] = KAVLUD_TRY(core::sign_session_keys_ack(
      *identity.local_identity_key, context.session_id, context.epoch, context.device_id, identity.peer_device_id,
      core::kRoleInitiator, identity.local_key_version, local_public_key, acknowledged_key));
  payload["sender_ephemeral_pub"] = std::string(local_public_key);
  payload["ephemeral_pub"] = std::string(acknowledged_key);
  payload["identity_algorithm"] = "ed25519";
  payload["identity_key_version"] = identity.local_key_version;
  return queue_envelope(*context.outgoing, message_type::session_keys_ack, context.session_id, context.device_id,
                        payload, context.epoch);
}

namespace {

Result check_peer_session_keys_ack(const MessageContext& context, std::string_view sender_device_id,
                                   const KeyFields& fields) {
  const SessionIdentityContext& identity = *context.identity;
  if (!fields.ephemeral_pub) return fail("session_keys_ack is missing ephemeral_pub");
  if (!fields.sender_ephemeral_pub) return fail("session_keys_ack is missing sender_ephemeral_pub");
  if (!fields.identity_signature) return fail("session_keys_ack is missing a signature");
  if (sender_device_id != identity.peer_device_id)
    return fail("Key acknowledgment received from an unexpected participant");
  const auto version = fields.identity_key_version;
  if (fields.identity_algorithm != "ed25519" || !version || *version != identity.peer_key_version ||
      identity.peer_key_version == 0)
    return fail("Invalid session_keys_ack identity scheme");
  return core::verify_session_keys_ack(*identity.peer_identity_key, *fields.identity_signature, context.session_id,
                                       context.epoch, sender_device_id, context.device_id, core::kRoleInitiator,
                                       *version, *fields.sender_ephemeral_pub, *fields.ephemeral_pub);
}

}  // namespace

Result handle_session_keys_ack(const MessageContext& context, std::string_view sender_device_id,
                               const nlohmann::json& payload) {
  if (!context.identity->peer_identity_key) return fail("Control plane did not return the peer device key");
  const KeyFields fields = read_key_fields(payload);
  if (auto checked = check_peer_session_keys_ack(context, sender_device_id, fields); !checked) {
    drop_unverified(message_type::session_keys_ack, checked.error());
    return {};
  }
  // Signed by the peer: a mismatch with our own key is a real disagreement.
  std::lock_guard lock(context.key_exchange->mutex);
  auto verified =
      context.key_exchange->session.verify_ephemeral_ack(*fields.ephemeral_pub, *fields.sender_ephemeral_pub);
  if (!verified) return fail(verified.error());
  return {};
}

Result handle_signaling_message(const MessageContext& context, const Envelope& envelope) {
  const std::string& type = envelope.type;
  if (type == message_type::pong) return {};
  if (type == message_type::connected) {
    // Transport steering only from the peer: an echo of our own offer must
    // not be taken for the peer's.
    if (context.identity->parallel_support->negotiated.load() == kParallelSupported && envelope.payload &&
        envelope.payload->is_object() && envelope.payload->contains("parallel_transport_v1") &&
        from_peer_of_this_session(context, envelope)) {
      nlohmann::json event = nlohmann::json::object();
      event["session_id"] = std::string(context.session_id);
      event["role"] = std::string(context.role);
      event["payload"] = *envelope.payload;
      emit(context, "parallel-transport-message", event);
      return {};
    }
    hand_on(context, envelope);
    return {};
  }
  if (type == message_type::session_keys) {
    if (envelope.device_id == context.device_id) {
      hand_on(context, envelope);
      return {};
    }
    if (!envelope.payload) return {};
    return on_session_keys(context, envelope);
  }
  if (type == message_type::session_accept) {
    if (context.role == "initiator" && from_peer_of_this_session(context, envelope)) KAVLUD_TRY(send_session_keys(context));
    hand_on(context, envelope);
    return {};
  }
  if (type == message_type::session_request) {
    on_session_request(context, envelope);
    return {};
  }
  if (type == message_type::session_keys_ack) {
    if (context.role != "target" || envelope.device_id == context.device_id) {
      hand_on(context, envelope);
      return {};
    }
    if (!envelope.payload) return {};
    return handle_session_keys_ack(context, envelope.device_id, *envelope.payload);
  }
  hand_on(context, envelope);
  return {};
}

}  // namespace kavlud::signaling
