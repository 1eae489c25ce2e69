#pragma once
// What a session's key exchange works with: the identity keys of both
// devices, the agreement on the parallel transport, and the shared
// key-exchange state.

#include "kavlud/core/crypto/relay_key_session.hpp"
#include "records/records.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kavlud::signaling {

// Values of ParallelTransportSupport::negotiated.
inline constexpr std::uint8_t kParallelUnknown = 0;
inline constexpr std::uint8_t kParallelUnsupported = 1;
inline constexpr std::uint8_t kParallelSupported = 2;

// Whether this side offers the parallel transport for one session, and what
// the two peers agreed. Shared by every user of the session; lock-free.
struct ParallelTransportSupport {
  explicit ParallelTransportSupport(bool capable)
      : local_capable(capable), negotiated(capable ? kParallelUnknown : kParallelUnsupported) {}
  const bool local_capable;
  // Leaves kParallelUnknown at most once (compare-and-set); a peer key change
  // sets kParallelUnsupported later.
  std::atomic<std::uint8_t> negotiated;
};

// The identity material of one session, read-only for the key exchange.
struct SessionIdentityContext {
  std::string peer_device_id;                    // the peer's envelope device_id must be this
  std::optional<std::string> local_identity_key;  // this device's private key as stored
  std::uint32_t local_key_version = 0;
  std::optional<std::string> peer_identity_key;  // base64 public key from the session record
  std::uint32_t peer_key_version = 0;
  std::shared_ptr<ParallelTransportSupport> parallel_support;
};

// The session's key-exchange state behind its short lock: held only to read
// or change the state, never across a wait.
struct KeyExchange {
  std::mutex mutex;
  core::RelayKeySession session;
};
using SharedKeyExchange = std::shared_ptr<KeyExchange>;

// The result of check_session_identity_keys, handed to every signaling
// connect of the session.
struct SessionIdentityKeys {
  std::string peer_device_id;
  std::string local_private_key;
  std::string peer_public_key;
  std::shared_ptr<ParallelTransportSupport> peer_class;
  std::uint32_t local_key_version = 0;
  std::uint32_t peer_key_version = 0;
};

// What the configuration holds of this device's identity.
struct LocalIdentity {
  std::optional<std::string> identity_private_key;
  // The registered device's identity_key_version; 0 without a device record.
  std::uint32_t key_version = 0;
};

// Gathers the identity material of `session` for `role` ("initiator": the
// peer is the target; any other role: the peer is the initiator). Refuses
// with "Session requires verified identity keys for both devices" unless the
// private key, the peer's public key and a non-zero peer key version are all
// there. No key is decoded here. `peer_class` is the session's peer
// classification cell, which the caller found or made.
[[nodiscard]] std::expected<SessionIdentityKeys, std::string> check_session_identity_keys(
    const LocalIdentity& local, const records::RemoteSession& session, std::string_view role,
    std::shared_ptr<ParallelTransportSupport> peer_class);

// The key exchange's view of the checked keys.
[[nodiscard]] SessionIdentityContext identity_context(const SessionIdentityKeys& keys);

}  // namespace kavlud::signaling
