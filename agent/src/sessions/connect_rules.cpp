#include "sessions/connect_rules.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace kavlud::sessions {
namespace {

std::string ascii_digits(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  return digits;
}

std::string_view trim(std::string_view text) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool trimmed_is_one_of(const std::optional<std::string>& text, std::initializer_list<std::string_view> words) {
  if (!text) return false;
  const std::string_view t = trim(*text);
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return iequals(t, w); });
}

bool names_web_viewer(const std::string& name) {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  return lower.find("web-viewer") != std::string::npos || lower.find("web viewer") != std::string::npos;
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::expected<std::string, std::string> validate_kavlud_id(std::string_view text) {
  std::string digits = ascii_digits(text);
  if (digits.size() != 9) return std::unexpected(std::string("The Kavlud ID must contain 9 digits."));
  return digits;
}

std::expected<std::string, std::string> validate_one_time_password(std::string_view text) {
  std::string digits = ascii_digits(text);
  if (digits.size() != 6) return std::unexpected(std::string("The one-time password must contain 6 digits."));
  return digits;
}

std::optional<std::string> session_peer_id_digits(const records::RemoteSession& session) {
  if (!session.target || session.target->kavlud_id.empty()) return std::nullopt;
  auto digits = validate_kavlud_id(session.target->kavlud_id);
  if (!digits) return std::nullopt;
  return std::move(*digits);
}

bool has_connection_to_target(const ViewerRegistry& viewers, std::string_view digits) {
  return std::any_of(viewers.sessions.begin(), viewers.sessions.end(), [&](const auto& item) {
    auto target = session_peer_id_digits(item.second.session);
    return target && *target == digits;
  });
}

std::optional<std::string> check_duplicate_connection(const ViewerRegistry& viewers,
                                                      const records::RemoteSession& session) {
  const std::optional<std::string> digits = session_peer_id_digits(session);
  for (const auto& [id, entry] : viewers.sessions) {
    if (entry.session.id == session.id) continue;
    bool duplicate = entry.session.target_device_id == session.target_device_id;
    if (!duplicate && digits) {
      auto other = session_peer_id_digits(entry.session);
      duplicate = other && *other == *digits;
    }
    if (duplicate) return std::string(kDuplicateConnection);
  }
  return std::nullopt;
}

bool session_requires_sas(const records::RemoteSession& session) { return session.sas_required; }

bool is_native_capable_peer(const records::RemoteSession& session) {
  if (!session.target) return session_requires_sas(session);
  const records::SessionPeer& target = *session.target;
  const bool mobile = trimmed_is_one_of(target.platform, {"ios", "ipados", "android"});
  const bool browser_host =
      trimmed_is_one_of(target.platform, {"web"}) && trimmed_is_one_of(target.hostname, {"browser-host"});
  return !mobile && !browser_host && session_requires_sas(session);
}

bool is_web_or_mobile_initiator(const records::RemoteSession& session) {
  if (!session.initiator) return false;
  const records::SessionPeer& initiator = *session.initiator;
  if (trimmed_is_one_of(initiator.platform, {"web", "android", "ios", "ipados"})) return true;
  if (initiator.hostname && iequals(*initiator.hostname, "dodudod")) return true;
  return names_web_viewer(initiator.name);
}

bool peer_runs_windows_or_macos(const records::RemoteSession& session) {
  return session.target && trimmed_is_one_of(session.target->platform, {"windows", "macos"});
}

PeerKind peer_is_native_desktop(const records::RemoteSession& session, std::string_view role, HandOff hand_off) {
  const std::optional<records::SessionPeer>* peer = nullptr;
  if (role == kRoleInitiator) peer = &session.target;
  if (role == kRoleTarget) peer = &session.initiator;
  if (peer == nullptr || !peer->has_value()) return {};
  if (!session_requires_sas(session)) return {};
  const std::optional<std::string>& platform = (*peer)->platform;
  if (platform && (*platform == "macos" || *platform == "linux" || *platform == "windows")) {
    return hand_off == HandOff::no ? PeerKind{1, 0} : PeerKind{};
  }
  return {};
}

nlohmann::ordered_json connect_status_json(const records::RemoteSession& session) {
  return nlohmann::ordered_json{{"status", session.status},
                                {"connection_mode", optional_text(session.connection_mode)},
                                {"target_acknowledged", session.target_acknowledged},
                                {"target_accepted", session.target_accepted},
                                {"end_reason", optional_text(session.end_reason)},
                                {"started_at", optional_text(session.started_at)}};
}

nlohmann::ordered_json session_role_to_json(const records::RemoteSession& session, std::string_view role) {
  return nlohmann::ordered_json{{"session", records::to_ordered_json(session)}, {"role", role}};
}

}  // namespace kavlud::sessions
