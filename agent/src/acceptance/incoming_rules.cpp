#include "acceptance/incoming_rules.hpp"

#include "sessions/session_status.hpp"

#include <algorithm>

namespace kavlud::acceptance {

std::vector<records::RemoteSession> incoming_list(const records::IncomingSessionResponse& response) {
  std::vector<records::RemoteSession> list = response.sessions;
  if (response.session) {
    const bool listed = std::ranges::any_of(list, [&](const records::RemoteSession& s) {
      return s.id == response.session->id;
    });
    if (!listed) list.push_back(*response.session);
  }
  return list;
}

std::optional<std::string> unattended_hash_for(const records::IncomingSessionResponse& response,
                                               const records::RemoteSession& session) {
  if (auto own = response.unattended_by_session.find(session.id); own != response.unattended_by_session.end()) {
    return own->second;
  }
  if (response.session && response.session->id == session.id) return response.unattended_password_hash;
  return std::nullopt;
}

IncomingAction decide_incoming(const IncomingFacts& facts) {
  if (facts.held) return facts.superseded ? IncomingAction::announce_brokered : IncomingAction::nothing;
  if (facts.active) return IncomingAction::nothing;
  if (sessions::is_live_session_status(facts.status)) {
    // A live session this device never accepted is not joined unasked.
    return facts.accepted_before ? IncomingAction::rejoin : IncomingAction::prompt;
  }
  if (facts.status == "pending") {
    return facts.unattended_hash ? IncomingAction::accept_unattended : IncomingAction::prompt;
  }
  return IncomingAction::nothing;
}

nlohmann::ordered_json incoming_session_event(const records::RemoteSession& session,
                                              const std::optional<std::string>& pairing_code) {
  nlohmann::ordered_json event;
  event["session_id"] = session.id;
  event["initiator"] = session.initiator ? records::to_ordered_json(*session.initiator) : nlohmann::ordered_json();
  event["unattended"] = session.unattended;
  if (pairing_code) event["pairing_code"] = *pairing_code;
  return event;
}

nlohmann::json incoming_cleared_event(const std::optional<std::string>& session_id) {
  if (!session_id) return nullptr;
  return nlohmann::json{{"session_id", *session_id}};
}

nlohmann::ordered_json brokered_host_session_event(const records::RemoteSession& session) {
  nlohmann::ordered_json event;
  event["session"] = records::to_ordered_json(session);
  event["role"] = "target";
  return event;
}

void AcceptedSessions::remember(const records::RemoteSession& session) {
  std::lock_guard lock(mutex_);
  initiators_[session.id] = session.initiator_device_id;
}

bool AcceptedSessions::accepted_before(const records::RemoteSession& session) const {
  std::lock_guard lock(mutex_);
  auto found = initiators_.find(session.id);
  return found != initiators_.end() && !session.initiator_device_id.empty() &&
         found->second == session.initiator_device_id;
}

}  // namespace kavlud::acceptance
