#include "signaling/session_identity.hpp"

namespace kavlud::signaling {

std::expected<SessionIdentityKeys, std::string> check_session_identity_keys(
    const LocalIdentity& local, const records::RemoteSession& session, std::string_view role,
    std::shared_ptr<ParallelTransportSupport> peer_class) {
  const bool initiator = role == "initiator";
  const std::optional<records::SessionPeer>& peer = initiator ? session.target : session.initiator;
  SessionIdentityKeys keys;
  keys.peer_device_id = initiator ? session.target_device_id : session.initiator_device_id;
  keys.local_key_version = local.key_version;
  keys.peer_class = std::move(peer_class);
  std::optional<std::string> peer_key;
  if (peer) {
    peer_key = peer->identity_public_key;
    keys.peer_key_version = peer->identity_key_version;
  }
  if (!local.identity_private_key || !peer_key || keys.peer_key_version == 0)
    return std::unexpected(std::string("Session requires verified identity keys for both devices"));
  keys.local_private_key = *local.identity_private_key;
  keys.peer_public_key = std::move(*peer_key);
  return keys;
}

SessionIdentityContext identity_context(const SessionIdentityKeys& keys) {
  SessionIdentityContext context;
  context.peer_device_id = keys.peer_device_id;
  context.local_identity_key = keys.local_private_key;
  context.local_key_version = keys.local_key_version;
  context.peer_identity_key = keys.peer_public_key;
  context.peer_key_version = keys.peer_key_version;
  context.parallel_support = keys.peer_class ? keys.peer_class : std::make_shared<ParallelTransportSupport>(false);
  return context;
}

}  // namespace kavlud::signaling
