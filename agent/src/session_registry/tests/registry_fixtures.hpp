#pragma once
// Small builders the registry tests share.

#include "session_registry/session_registry.hpp"

#include <array>
#include <memory>
#include <string>

namespace kavlud::sessions::testing {

inline records::RemoteSession record(std::string id, bool can_control = true) {
  records::RemoteSession session;
  session.id = std::move(id);
  session.status = "active";
  session.can_control = can_control;
  return session;
}

inline std::shared_ptr<core::RelayCipher> cipher(std::uint8_t seed) {
  std::array<std::uint8_t, 32> send{};
  std::array<std::uint8_t, 32> receive{};
  send.fill(seed);
  receive.fill(static_cast<std::uint8_t>(seed + 1));
  return std::make_shared<core::RelayCipher>(std::span<const std::uint8_t, 32>(send),
                                             std::span<const std::uint8_t, 32>(receive));
}

inline void give_keys(const signaling::SharedKeyExchange& state, std::shared_ptr<core::RelayCipher> c,
                      std::optional<std::string> sas = std::nullopt) {
  std::lock_guard lock(state->mutex);
  state->session.cipher = std::move(c);
  state->session.sas = std::move(sas);
}

// A bridge whose running flag the test controls through closure_pending.
inline transport::RelayBridge bridge() { return transport::make_relay_bridge(false).first; }

}  // namespace kavlud::sessions::testing
