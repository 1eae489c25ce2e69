#include "acceptance/incoming_rules.hpp"

#include "common/json.hpp"
#include "common/log.hpp"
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

namespace {

constexpr std::size_t kAcceptedFileBytes = 64 * 1024;

}  // namespace

std::expected<std::vector<std::pair<std::string, std::string>>, std::string> read_accepted_sessions(
    std::string_view text) {
  auto parsed = json::parse(text, kAcceptedFileBytes);
  if (!parsed) return std::unexpected(parsed.error());
  std::vector<std::vector<std::string>> rows;
  KAVLUD_TRY(json::read_json_value(*parsed, rows));
  std::vector<std::pair<std::string, std::string>> sessions;
  for (auto& row : rows) {
    if (row.size() != 2 || row[0].empty()) return std::unexpected(std::string("an accepted session is malformed"));
    sessions.emplace_back(std::move(row[0]), std::move(row[1]));
  }
  return sessions;
}

std::string write_accepted_sessions(const std::vector<std::pair<std::string, std::string>>& sessions) {
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& [id, initiator] : sessions) rows.push_back(nlohmann::json::array({id, initiator}));
  return rows.dump() + "\n";
}

AcceptedSessions::AcceptedSessions(std::optional<UserFiles> folder, Runtime& runtime)
    : folder_(std::move(folder)), runtime_(&runtime) {}

boost::asio::awaitable<void> AcceptedSessions::remember(records::RemoteSession session) {
  {
    std::lock_guard lock(state_->mutex);
    state_->initiators[session.id] = session.initiator_device_id;
  }
  if (!folder_) co_return;
  // The file lock orders this process's writers as well as other processes'.
  auto write = [folder = *folder_, id = session.id,
                initiator = session.initiator_device_id]() -> std::expected<void, std::string> {
    return folder.update(
        kAcceptedSessionsFile, kAcceptedFileBytes,
        [&](const std::expected<std::string, ReadError>& current) -> std::expected<std::string, std::string> {
          std::vector<std::pair<std::string, std::string>> kept;
          if (current) {
            auto read = read_accepted_sessions(*current);
            if (read) {
              kept = std::move(*read);
            } else {
              log_line("session", "accepted sessions file is damaged and starts again: " + read.error());
            }
          }
          std::erase_if(kept, [&](const auto& row) { return row.first == id; });
          kept.emplace_back(id, initiator);
          if (kept.size() > kAcceptedSessionsKept) {
            kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(kAcceptedSessionsKept));
          }
          return write_accepted_sessions(kept);
        });
  };
  std::expected<void, std::string> written;
  try {
    written = co_await runtime_->run_blocking(std::move(write));
  } catch (...) {
    written = std::unexpected(describe_exception(std::current_exception()));
  }
  if (!written) log_line("session", "could not write the accepted sessions: " + written.error());
}

boost::asio::awaitable<bool> AcceptedSessions::accepted_before(records::RemoteSession session) const {
  if (session.initiator_device_id.empty()) co_return false;
  {
    std::lock_guard lock(state_->mutex);
    auto found = state_->initiators.find(session.id);
    if (found != state_->initiators.end()) co_return found->second == session.initiator_device_id;
  }
  if (!folder_) co_return false;
  // Another process of this user (the desktop process, or an earlier run)
  // may have accepted it.
  auto look_up = [folder = *folder_, id = session.id]() -> std::optional<std::string> {
    auto text = folder.read(kAcceptedSessionsFile, kAcceptedFileBytes);
    if (!text) return std::nullopt;
    auto read = read_accepted_sessions(*text);
    if (!read) return std::nullopt;
    for (const auto& [row_id, initiator] : *read) {
      if (row_id == id) return initiator;
    }
    return std::nullopt;
  };
  std::optional<std::string> initiator;
  try {
    initiator = co_await runtime_->run_blocking(std::move(look_up));
  } catch (...) {
    co_return false;  // the runtime is stopping
  }
  co_return initiator == session.initiator_device_id;
}

}  // namespace kavlud::acceptance
