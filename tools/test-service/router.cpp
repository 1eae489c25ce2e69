// The service's own behaviour, route by route, kept in memory.

#include "http_exchange.hpp"
#include "identity_proofs.hpp"
#include "state.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <ctime>
#include <string_view>

namespace kavlud::test_service {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

Answer reply(std::uint16_t status, const ordered_json& body) { return Answer{status, {}, body.dump(), {}, {}}; }
Answer reply(std::uint16_t status, const json& body) { return Answer{status, {}, body.dump(), {}, {}}; }
Answer message(std::uint16_t status, std::string_view text, std::string_view code = {}) {
  json body{{"message", text}};
  if (!code.empty()) body["code"] = code;
  return reply(status, body);
}
Answer invalid(std::string_view field, std::string_view text) {
  return reply(422, json{{"message", "The given data was invalid."}, {"errors", {{field, json::array({text})}}}});
}

// The unattended-access credential a target compares with its own: the
// lowercase hexadecimal SHA-256 of the password without surrounding blanks.
std::string credential_of(std::string_view password) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  const auto first = password.find_first_not_of(blanks);
  password = first == std::string_view::npos ? std::string_view{} : password.substr(first);
  password = password.substr(0, password.find_last_not_of(blanks) + 1);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(password.data(), password.size(), digest.data(), &size, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0x0f];
  }
  return out;
}

std::string random_hex(std::size_t bytes) {
  std::array<unsigned char, 64> buf{};
  RAND_bytes(buf.data(), static_cast<int>(bytes));
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    out += hex[buf[i] >> 4];
    out += hex[buf[i] & 15];
  }
  return out;
}

std::string random_digits(std::size_t count) {
  std::string out;
  std::array<unsigned char, 32> buf{};
  RAND_bytes(buf.data(), static_cast<int>(count));
  for (std::size_t i = 0; i < count; ++i) out += static_cast<char>('0' + buf[i] % 10);
  return out;
}

std::string timestamp(std::int64_t offset_seconds = 0) {
  const std::time_t t = std::time(nullptr) + offset_seconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    if (path.front() == '/') path.remove_prefix(1);
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash);
  }
  return out;
}

std::string percent_decode(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      auto val = [](char c) { return c >= '0' && c <= '9' ? c - '0' : (c | 32) - 'a' + 10; };
      out += static_cast<char>(val(in[i + 1]) * 16 + val(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

std::string query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == key) return eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

bool is_final(std::string_view status) {
  return status == "ended" || status == "failed" || status == "rejected" || status == "cancelled" ||
         status == "superseded";
}

ordered_json peer_of(const DeviceEntry& d) {
  return ordered_json{{"name", d.record["name"]},
                      {"kavlud_id", d.record["kavlud_id"]},
                      {"hostname", d.record["hostname"]},
                      {"platform", d.record["platform"]},
                      {"identity_public_key", d.public_key},
                      {"identity_key_version", d.record["identity_key_version"]}};
}

ordered_json with_token(const DeviceEntry& d) {
  ordered_json out{{"token", d.token}};
  for (const auto& [k, v] : d.record.items()) out[k] = v;
  return out;
}

struct Context {
  ServiceState& state;
  const RecordedRequest& request;
  DeviceEntry* caller = nullptr;  // from the bearer token
  json body;                      // parsed request body, null when none
};

// Parses the body as a JSON object; nullopt answer on success.
std::optional<Answer> need_object(Context& c) {
  c.body = json::parse(c.request.body, nullptr, false);
  if (c.body.is_discarded() || !c.body.is_object()) return message(400, "The request body is not a JSON object.");
  return std::nullopt;
}

std::optional<Answer> need_string(const Context& c, const char* key) {
  if (!c.body.contains(key) || !c.body[key].is_string()) return invalid(key, std::string("The ") + key + " field is required.");
  return std::nullopt;
}

std::optional<Answer> need_caller(Context& c) {
  const std::string* auth = c.request.header("authorization");
  if (auth != nullptr && auth->starts_with("Bearer ")) c.caller = c.state.device_by_token(auth->substr(7));
  if (c.caller == nullptr) return message(401, "Unauthenticated.", "unauthenticated");
  return std::nullopt;
}

#define KAVLUD_CHECK(expr)              \
  if (auto failed_ = (expr); failed_) \
    return *failed_

// ---- devices ----

Answer register_device(Context& c) {
  KAVLUD_CHECK(need_object(c));
  for (const char* key : {"name", "platform", "agent_version", "public_key", "language"}) KAVLUD_CHECK(need_string(c, key));
  const std::string id = "dev-" + std::to_string(c.state.next_id++);
  DeviceEntry d;
  d.token = random_hex(24);
  d.public_key = c.body["public_key"];
  std::string kavlud_id;
  do kavlud_id = std::to_string(1 + c.state.next_id % 9) + random_digits(8);
  while (c.state.device_by_kavlud_id(kavlud_id) != nullptr);
  d.record = ordered_json{{"id", id},
                          {"language", c.body["language"]},
                          {"kavlud_id", kavlud_id},
                          {"identity_key_version", 1},
                          {"name", c.body["name"]},
                          {"platform", c.body["platform"]},
                          {"hostname", c.body.value("hostname", json())},
                          {"agent_version", c.body["agent_version"]},
                          {"last_seen_at", timestamp()},
                          {"unattended_enabled", false},
                          {"wake_on_lan_enabled", false},
                          {"wake_on_lan_available", false},
                          {"wake_on_lan_capable", false},
                          {"created_at", timestamp()},
                          {"pairing_code", random_digits(6)},
                          {"pairing_code_expires_at", timestamp(600)},
                          {"relay_candidates", c.state.relay_candidates}};
  auto& stored = c.state.devices[id] = std::move(d);
  return reply(201, with_token(stored));
}

Answer heartbeat(Context& c) {
  KAVLUD_CHECK(need_object(c));
  for (const char* key : {"name", "agent_version", "public_key"}) KAVLUD_CHECK(need_string(c, key));
  auto& r = c.caller->record;
  r["name"] = c.body["name"];
  r["agent_version"] = c.body["agent_version"];
  if (c.body.contains("hostname")) r["hostname"] = c.body["hostname"];
  r["last_seen_at"] = timestamp();
  r["wake_on_lan_capable"] = c.body.contains("wake_on_lan_macs") && !c.body["wake_on_lan_macs"].empty();
  c.caller->last_heartbeat = ordered_json::parse(c.request.body);
  return reply(200, r);
}

Answer patch_device(Context& c) {
  KAVLUD_CHECK(need_object(c));
  auto& r = c.caller->record;
  if (c.body.contains("name")) {
    KAVLUD_CHECK(need_string(c, "name"));
    if (c.body["name"].get_ref<const std::string&>().empty()) return invalid("name", "The name field is required.");
    r["name"] = c.body["name"];
  }
  if (c.body.contains("language")) {
    KAVLUD_CHECK(need_string(c, "language"));
    r["language"] = c.body["language"];
  }
  for (const char* flag : {"unattended_enabled", "wake_on_lan_enabled"}) {
    if (!c.body.contains(flag)) continue;
    if (!c.body[flag].is_boolean()) return invalid(flag, std::string("The ") + flag + " field must be true or false.");
    r[flag] = c.body[flag];
  }
  if (c.body.contains("unattended_password")) {
    KAVLUD_CHECK(need_string(c, "unattended_password"));
    c.caller->unattended_password = c.body["unattended_password"].get<std::string>();
  }
  r["wake_on_lan_available"] = r["wake_on_lan_enabled"];
  return reply(200, r);
}

Answer device_statuses(Context& c) {
  KAVLUD_CHECK(need_object(c));
  if (!c.body.contains("kavlud_ids") || !c.body["kavlud_ids"].is_array())
    return invalid("kavlud_ids", "The kavlud ids field is required.");
  ordered_json devices = ordered_json::array();
  for (const auto& id : c.body["kavlud_ids"]) {
    if (!id.is_string()) continue;
    if (const DeviceEntry* d = c.state.device_by_kavlud_id(id.get<std::string>())) {
      devices.push_back(ordered_json{{"kavludId", d->record["kavlud_id"]},
                                     {"online", !d->last_heartbeat.is_null()},
                                     {"lastSeenAt", d->record["last_seen_at"]},
                                     {"wakeOnLanAvailable", d->record["wake_on_lan_available"]}});
    }
  }
  return reply(200, ordered_json{{"devices", devices}});
}

Answer wake_device(Context& c, std::string_view kavlud_id) {
  DeviceEntry* target = c.state.device_by_kavlud_id(kavlud_id);
  if (target == nullptr) return message(404, "Device not found.");
  const std::string request_id = "wake-" + std::to_string(c.state.next_id++);
  const ordered_json wake{{"id", request_id},
                          {"target_device_id", target->record["id"]},
                          {"target_kavlud_id", target->record["kavlud_id"]},
                          {"mac_addresses", target->last_heartbeat.is_object()
                                                ? target->last_heartbeat.value("wake_on_lan_macs", ordered_json::array())
                                                : ordered_json::array()},
                          {"expires_at", timestamp(120)}};
  // Every other device may be on the target's network.
  for (auto& [id, d] : c.state.devices)
    if (&d != target) d.wake_requests.push_back(wake);
  return reply(202, ordered_json{{"status", "queued"},
                                 {"request_id", request_id},
                                 {"target_kavlud_id", target->record["kavlud_id"]},
                                 {"expires_at", timestamp(120)}});
}

Answer rotate_pairing_code(Context& c) {
  c.caller->record["pairing_code"] = random_digits(6);
  c.caller->record["pairing_code_expires_at"] = timestamp(600);
  return reply(200, ordered_json{{"code", c.caller->record["pairing_code"]},
                                 {"expires_at", c.caller->record["pairing_code_expires_at"]}});
}

Answer rotate_identity(Context& c) {
  KAVLUD_CHECK(need_object(c));
  for (const char* key : {"new_public_key", "old_key_signature", "new_key_signature"}) KAVLUD_CHECK(need_string(c, key));
  if (!c.body.contains("current_key_version") || !c.body["current_key_version"].is_number_unsigned())
    return invalid("current_key_version", "The current key version field is required.");
  auto& r = c.caller->record;
  if (c.body["current_key_version"].get<std::uint64_t>() != r["identity_key_version"].get<std::uint64_t>())
    return message(409, "The identity key version does not match.", "key_version_mismatch");
  // Both the key on record and the next key must sign the rotation.
  if (c.state.check_identity_proofs &&
      !verify_rotation_proof(r["id"].get<std::string>(), c.body["current_key_version"].get<std::uint64_t>(),
                             c.caller->public_key, c.body["new_public_key"].get<std::string>(),
                             c.body["old_key_signature"].get<std::string>(),
                             c.body["new_key_signature"].get<std::string>()))
    return invalid("old_key_signature", "The key signatures are not valid.");
  r["identity_key_version"] = r["identity_key_version"].get<std::uint64_t>() + 1;
  c.caller->public_key = c.body["new_public_key"];
  c.caller->token = random_hex(24);
  return reply(200, with_token(*c.caller));
}

Answer recovery_challenge(Context& c) {
  KAVLUD_CHECK(need_object(c));
  KAVLUD_CHECK(need_string(c, "device_id"));
  auto it = c.state.devices.find(c.body["device_id"].get<std::string>());
  if (it == c.state.devices.end()) return message(404, "Device not found.");
  it->second.recovery_challenge = new_recovery_challenge();
  return reply(200, ordered_json{{"challenge", *it->second.recovery_challenge}, {"expires_at", timestamp(300)}});
}

Answer recover_token(Context& c) {
  KAVLUD_CHECK(need_object(c));
  for (const char* key : {"device_id", "challenge", "signature"}) KAVLUD_CHECK(need_string(c, key));
  auto it = c.state.devices.find(c.body["device_id"].get<std::string>());
  if (it == c.state.devices.end()) return message(404, "Device not found.");
  DeviceEntry& d = it->second;
  if (!d.recovery_challenge || *d.recovery_challenge != c.body["challenge"].get<std::string>())
    return invalid("challenge", "The challenge is not valid.");
  d.recovery_challenge.reset();
  // Only the key on record, for the version on record, recovers the token.
  if (c.state.check_identity_proofs &&
      !verify_recovery_proof(d.record["id"].get<std::string>(), d.record["identity_key_version"].get<std::uint64_t>(),
                             c.body["challenge"].get<std::string>(), d.public_key,
                             c.body["signature"].get<std::string>()))
    return invalid("signature", "The signature is not valid.");
  d.token = random_hex(24);
  return reply(200, with_token(d));
}

Answer event_credentials(Context& c) {
  const DeviceEventCredentialsScript& script = c.state.device_event_credentials;
  const std::string device_id = c.caller->record["id"].get<std::string>();
  std::string token = random_hex(16);
  c.state.device_event_tokens[token] = device_id;
  return reply(200, ordered_json{{"version", script.version},
                                 {"device_id", script.device_id.value_or(device_id)},
                                 {"url", script.url.value_or((c.state.scheme == "https" ? "wss://" : "ws://") +
                                                             c.state.host_port + "/api/devices/events/ws")},
                                 {"token", token},
                                 {"expires_at", script.expires_at.value_or(static_cast<std::int64_t>(std::time(nullptr)) +
                                                                           script.lifetime_seconds)}});
}

// ---- sessions ----

bool takes_part(const ordered_json& s, const DeviceEntry& d) {
  return s["initiator_device_id"] == d.record["id"] || s["target_device_id"] == d.record["id"];
}

// Both relays of a session are the service's one node when it runs one, so
// they share the relay session and its join token.
ordered_json relay_info(const ServiceState& state, const std::string& node, const std::string& session_id,
                        const std::string& join_token) {
  ordered_json port = nullptr;
  if (state.relay_port) port = *state.relay_port;
  return ordered_json{{"node_id", node}, {"session_id", "relay-" + session_id}, {"tcp_host", "127.0.0.1"},
                      {"tcp_port", port}, {"tcp_tls", false}, {"join_token", join_token}, {"epoch", 1}};
}

Answer request_session(Context& c) {
  KAVLUD_CHECK(need_object(c));
  KAVLUD_CHECK(need_string(c, "target_kavlud_id"));
  DeviceEntry* target = c.state.device_by_kavlud_id(c.body["target_kavlud_id"].get<std::string>());
  // The service's own words for a mistyped ID and for one's own ID, which
  // the agent's page turns into its sentences for the user.
  if (target == nullptr) return invalid("target_kavlud_id", "validation.exists");
  if (target == c.caller) return invalid("target_kavlud_id", "Cannot open a session to the same device.");
  const std::string id = "sess-" + std::to_string(c.state.next_id++) + "-" + random_hex(4);
  const std::string relay_token = random_hex(16);
  ordered_json s{{"id", id},
                 {"status", "pending"},
                 {"connection_mode", nullptr},
                 {"initiator_device_id", c.caller->record["id"]},
                 {"target_device_id", target->record["id"]},
                 {"initiator", peer_of(*c.caller)},
                 {"target", peer_of(*target)},
                 {"signaling",
                  {{"protocol_version", 1},
                   {"url", (c.state.scheme == "https" ? "wss://" : "ws://") + c.state.host_port + "/api/signaling"},
                   {"channel_id", "chan-" + id},
                   {"join_token", random_hex(16)},
                   {"epoch", 1}}},
                 {"relay", relay_info(c.state, "relay-1", id, relay_token)},
                 {"relay_fallback", relay_info(c.state, "relay-2", id, relay_token)},
                 {"end_reason", nullptr},
                 {"started_at", nullptr},
                 {"ended_at", nullptr},
                 {"created_at", timestamp()},
                 {"target_acknowledged", false},
                 {"target_acknowledged_at", nullptr},
                 {"target_accepted", false},
                 {"target_accepted_at", nullptr},
                 {"unattended", false},
                 {"can_control", true},
                 {"sas_required", true},
                 {"e2e_identity_required", false},
                 {"pairing_code", nullptr}};
  auto& stored = c.state.sessions[id] = std::move(s);
  // The node asks the relay join token of every lane of the session.
  if (c.state.on_relay_session) {
    const auto& fallback = stored["relay_fallback"];
    c.state.on_relay_session(fallback["session_id"].get<std::string>(), fallback["join_token"].get<std::string>());
  }
  return reply(201, stored);
}

Answer incoming(Context& c) {
  ordered_json sessions = ordered_json::array();
  ordered_json first = nullptr;
  ordered_json unattended = ordered_json::object();
  for (auto& [id, s] : c.state.sessions) {
    if (s["target_device_id"] != c.caller->record["id"] || is_final(s["status"].get<std::string>())) continue;
    if (s["status"] == "pending" && !s["target_acknowledged"].get<bool>()) {
      s["target_acknowledged"] = true;
      s["target_acknowledged_at"] = timestamp();
    }
    sessions.push_back(s);
    if (first.is_null() && s["status"] == "pending") first = s;
    if (auto u = c.state.unattended_by_session.find(id); u != c.state.unattended_by_session.end())
      unattended[id] = u->second;
  }
  ordered_json wakes(c.caller->wake_requests);
  c.caller->wake_requests.clear();
  return reply(200, ordered_json{{"session", first},
                                 {"sessions", sessions},
                                 {"pairing_code", c.caller->record["pairing_code"]},
                                 {"pairing_code_expires_at", c.caller->record["pairing_code_expires_at"]},
                                 {"unattended_password_hash", nullptr},
                                 {"unattended_by_session", unattended},
                                 {"wake_requests", wakes.is_null() ? ordered_json::array() : wakes}});
}

void end_session(ordered_json& s, std::string_view status, const json& reason) {
  s["status"] = status;
  s["end_reason"] = reason;
  s["ended_at"] = timestamp();
}

Answer recover(Context& c) {
  KAVLUD_CHECK(need_object(c));
  const std::string exclude = c.body.value("exclude_session_id", std::string());
  std::uint32_t ended = 0;
  for (auto& [id, s] : c.state.sessions) {
    if (id == exclude || !takes_part(s, *c.caller) || is_final(s["status"].get<std::string>())) continue;
    end_session(s, "ended", "recovered");
    ++ended;
  }
  return reply(200, ordered_json{{"ended", ended}});
}

Answer session_route(Context& c, const std::string& id, std::string_view action) {
  auto it = c.state.sessions.find(id);
  if (it == c.state.sessions.end() || !takes_part(it->second, *c.caller)) return message(404, "Session not found.");
  ordered_json& s = it->second;
  const std::string& method = c.request.method;
  const bool is_target = s["target_device_id"] == c.caller->record["id"];

  if (action.empty()) {
    if (method == "GET") return reply(200, s);
    if (method == "PATCH") {
      KAVLUD_CHECK(need_object(c));
      KAVLUD_CHECK(need_string(c, "status"));
      s["status"] = c.body["status"];
      if (c.body.contains("connection_mode")) s["connection_mode"] = c.body["connection_mode"];
      if (c.body.contains("end_reason")) s["end_reason"] = c.body["end_reason"];
      if (is_final(s["status"].get<std::string>())) s["ended_at"] = timestamp();
      if (s["status"] == "active" && s["started_at"].is_null()) s["started_at"] = timestamp();
      return reply(200, s);
    }
    if (method == "DELETE") {
      KAVLUD_CHECK(need_object(c));
      KAVLUD_CHECK(need_string(c, "reason"));
      end_session(s, s["status"] == "pending" ? "cancelled" : "ended", c.body["reason"]);
      c.state.session_ends.push_back(json{{"session_id", id}, {"device_id", c.caller->record["id"]}, {"body", c.body}});
      return reply(200, s);
    }
    return message(405, "Method not allowed.");
  }
  if (method != "POST") return message(405, "Method not allowed.");
  if (is_final(s["status"].get<std::string>()) && action != "traffic" && action != "debug-reports")
    return message(409, "The session has ended.", "session_ended");

  if (action == "accept") {
    if (!is_target) return message(403, "Only the target device can accept this session.");
    s["target_accepted"] = true;
    s["target_accepted_at"] = timestamp();
    s["status"] = "active";
    s["started_at"] = timestamp();
    // Both peers derive the security code from the record's pairing code: a
    // request the host's user accepted carries the host's current one, as a
    // request authorised with that code does.
    if (s["pairing_code"].is_null()) s["pairing_code"] = c.caller->record["pairing_code"];
    return reply(200, s);
  }
  if (action == "authorize") {
    if (is_target) return message(403, "Only the initiating device can authorize this session.");
    KAVLUD_CHECK(need_object(c));
    DeviceEntry& target = c.state.devices.at(s["target_device_id"].get<std::string>());
    if (c.body.contains("unattended_password")) {
      KAVLUD_CHECK(need_string(c, "unattended_password"));
      // The service's own words, which the program's pages know.
      if (!target.record["unattended_enabled"].get<bool>())
        return invalid("unattended_password", "Invalid unattended password.");
      if (!target.unattended_password) {
        // A device that keeps its password to itself decides: the request
        // stays pending with the credential, which the target compares with
        // its own when it next asks for its incoming requests, and accepts
        // or refuses.
        c.state.unattended_by_session[id] = credential_of(c.body["unattended_password"].get<std::string>());
        return reply(200, s);
      }
      if (c.body["unattended_password"] != *target.unattended_password)
        return invalid("unattended_password", "Invalid unattended password.");
      s["unattended"] = true;
      s["target_accepted"] = true;
      s["target_accepted_at"] = timestamp();
      s["status"] = "active";
      s["started_at"] = timestamp();
    }
    if (c.body.contains("pairing_code")) {
      if (c.body["pairing_code"] != target.record["pairing_code"])
        return invalid("pairing_code", "The pairing code is not valid.");
      s["pairing_code"] = c.body["pairing_code"];
    }
    return reply(200, s);
  }
  if (action == "control") {
    KAVLUD_CHECK(need_object(c));
    if (!c.body.contains("can_control") || !c.body["can_control"].is_boolean())
      return invalid("can_control", "The can control field must be true or false.");
    s["can_control"] = c.body["can_control"];
    return reply(200, s);
  }
  if (action == "reconnect") {
    KAVLUD_CHECK(need_object(c));
    s["signaling"]["epoch"] = s["signaling"]["epoch"].get<std::uint64_t>() + 1;
    s["relay"]["epoch"] = s["relay"]["epoch"].get<std::uint64_t>() + 1;
    s["relay_fallback"]["epoch"] = s["relay_fallback"]["epoch"].get<std::uint64_t>() + 1;
    return reply(200, s);
  }
  if (action == "traffic") {
    KAVLUD_CHECK(need_object(c));
    for (const char* key : {"sent_bytes", "received_bytes"})
      if (!c.body.contains(key) || !c.body[key].is_number_unsigned())
        return invalid(key, std::string("The ") + key + " field is required.");
    s["traffic"] = c.body;  // an extra key, as a real service may add
    c.state.traffic_reports.push_back(
        json{{"session_id", id}, {"device_id", c.caller->record["id"]}, {"body", c.body}});
    return reply(200, s);
  }
  if (action == "debug-reports") {
    KAVLUD_CHECK(need_object(c));
    json report = c.body;
    report["session_id"] = id;  // where it was posted, for tests; not part of the body
    c.state.debug_reports.push_back(std::move(report));
    return reply(201, json{{"id", "report-" + std::to_string(c.state.debug_reports.size())}});
  }
  return message(404, "Not found.");
}

}  // namespace

DeviceEntry* ServiceState::device_by_token(std::string_view token) {
  for (auto& [id, d] : devices)
    if (!d.token.empty() && d.token == token) return &d;
  return nullptr;
}

DeviceEntry* ServiceState::device_by_kavlud_id(std::string_view kavlud_id) {
  for (auto& [id, d] : devices)
    if (d.record["kavlud_id"] == kavlud_id) return &d;
  return nullptr;
}

Answer route_request(ServiceState& state, const RecordedRequest& request) {
  Context c{state, request, nullptr, nullptr};
  const auto seg = segments(request.path);
  const std::string& m = request.method;
  auto is = [&](std::initializer_list<std::string_view> want) {
    if (seg.size() != want.size()) return false;
    std::size_t i = 0;
    for (std::string_view w : want) {
      if (w != "*" && seg[i] != w) return false;
      ++i;
    }
    return true;
  };

  // Routes that work without a token.
  if (m == "POST" && is({"api", "devices"})) return register_device(c);
  if (m == "POST" && is({"api", "devices", "identity", "recovery-challenge"})) return recovery_challenge(c);
  if (m == "POST" && is({"api", "devices", "identity", "recover-token"})) return recover_token(c);

  if (seg.empty() || seg[0] != "api") return message(404, "Not found.");
  KAVLUD_CHECK(need_caller(c));

  if (m == "POST" && is({"api", "devices", "heartbeat"})) return heartbeat(c);
  if (m == "PATCH" && is({"api", "devices", "me"})) return patch_device(c);
  if (m == "POST" && is({"api", "devices", "statuses"})) return device_statuses(c);
  if (m == "GET" && is({"api", "devices", "pairing-code"}))
    return reply(200, ordered_json{{"pairing_code", c.caller->record["pairing_code"]},
                                   {"pairing_code_expires_at", c.caller->record["pairing_code_expires_at"]}});
  if (m == "POST" && is({"api", "devices", "pairing-code", "rotate"})) return rotate_pairing_code(c);
  if (m == "POST" && is({"api", "devices", "identity", "rotate"})) return rotate_identity(c);
  if (m == "GET" && is({"api", "devices", "events"})) return event_credentials(c);
  if (m == "POST" && is({"api", "devices", "*", "wake"})) return wake_device(c, percent_decode(seg[2]));
  if (m == "GET" && is({"api", "rtc", "ice-servers"})) {
    const std::string id = query_value(request.query, "session_id");
    auto it = state.sessions.find(id);
    if (it == state.sessions.end() || !takes_part(it->second, *c.caller)) return message(404, "Session not found.");
    return reply(200, ordered_json{{"ice_servers", ordered_json::array({{{"urls", {"stun:127.0.0.1:3478"}}}})}});
  }
  if (m == "POST" && is({"api", "sessions", "request"})) return request_session(c);
  if (m == "GET" && is({"api", "sessions", "incoming"})) return incoming(c);
  if (m == "POST" && is({"api", "sessions", "recover"})) return recover(c);
  if (is({"api", "sessions", "*"})) return session_route(c, percent_decode(seg[2]), {});
  if (is({"api", "sessions", "*", "*"})) return session_route(c, percent_decode(seg[2]), seg[3]);
  return message(404, "Not found.");
}

}  // namespace kavlud::test_service
