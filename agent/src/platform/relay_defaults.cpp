#include "platform/relay_defaults.hpp"

#include "platform/text.hpp"

namespace kavlud::platform {
namespace {

bool names_own_relay(const std::optional<std::string>& node_id) {
  return node_id && std::string_view(*node_id).starts_with("own:");
}

}  // namespace

records::RemoteSession apply_relay_defaults(const PlatformProfile& profile, records::RemoteSession session) {
  const std::string_view url = trim_white_space(session.signaling.url);
  session.signaling.url = url.empty() ? std::string(profile.signaling_url) : std::string(url);

  // An own relay is the user's: its records stay exactly as the service sent
  // them.
  if (names_own_relay(session.relay.node_id) || names_own_relay(session.relay_fallback.node_id)) return session;

  std::string host(profile.relay_host);
  if (session.relay.tcp_host) {
    const std::string_view given = trim_white_space(*session.relay.tcp_host);
    if (!given.empty()) host = std::string(given);
  }
  const std::uint16_t port = session.relay.tcp_port.value_or(profile.relay_port);
  const bool tls = session.relay.tcp_tls || session.relay_fallback.tcp_tls;
  for (records::RelayInfo* relay : {&session.relay, &session.relay_fallback}) {
    relay->tcp_host = host;
    relay->tcp_port = port;
    relay->tcp_tls = tls;
  }
  return session;
}

records::RemoteSession apply_relay_defaults(records::RemoteSession session) {
  return apply_relay_defaults(platform_profile(), std::move(session));
}

}  // namespace kavlud::platform
