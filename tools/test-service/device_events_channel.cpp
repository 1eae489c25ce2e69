#include "device_events_channel.hpp"

#include <nlohmann/json.hpp>

#include <string_view>

namespace kavlud::test_service {
namespace {

constexpr std::string_view kReady = R"({"v":1,"type":"ready"})";
constexpr std::string_view kPong = R"({"v":1,"type":"pong"})";
constexpr std::string_view kStateChanged = R"({"v":1,"type":"state_changed"})";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out += ' ';
    } else if (in[i] == '%' && i + 2 < in.size() && hex_digit(in[i + 1]) >= 0 &&
               hex_digit(in[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(in[i + 1]) * 16 + hex_digit(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// The form-decoded value of `key` in the query of `target`, or "".
std::string target_query_value(std::string_view target, std::string_view key) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && form_decode(pair.substr(0, eq)) == key) return form_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

DeviceEventCommand text(std::string_view data) {
  return DeviceEventCommand{DeviceEventCommand::Kind::text, std::string(data), {}};
}

}  // namespace

void DeviceEventChannel::set_behaviour(DeviceEventBehaviour behaviour) {
  std::lock_guard lock(mutex_);
  behaviour_ = std::move(behaviour);
}

DeviceEventBehaviour DeviceEventChannel::behaviour() const {
  std::lock_guard lock(mutex_);
  return behaviour_;
}

DeviceEventChannel::Entry* DeviceEventChannel::find(std::uint64_t id) {
  for (auto& entry : entries_)
    if (entry.record.id == id) return &entry;
  return nullptr;
}

std::uint64_t DeviceEventChannel::attach(std::string target, std::vector<std::string> header_names, Post post) {
  std::lock_guard lock(mutex_);
  Entry entry;
  entry.record.id = next_id_++;
  entry.record.device_id = target_query_value(target, "device_id");
  entry.record.target = std::move(target);
  entry.record.header_names = std::move(header_names);
  entry.record.opened_at = std::chrono::steady_clock::now();
  entry.post = std::move(post);
  entries_.push_back(std::move(entry));
  return entries_.back().record.id;
}

void DeviceEventChannel::on_text(std::uint64_t id, const std::string& data) {
  // The token check takes the service's lock: never under this one.
  std::optional<std::pair<std::string, std::string>> to_check;
  {
    std::lock_guard lock(mutex_);
    Entry* entry = find(id);
    if (entry == nullptr) return;
    if (!entry->record.auth_frame) {
      entry->record.auth_frame = data;
      const auto frame = nlohmann::json::parse(data, nullptr, false);
      if (frame.is_object() && frame.size() == 2 && frame.contains("type") && frame["type"] == "auth" &&
          frame.contains("token") && frame["token"].is_string()) {
        to_check.emplace(entry->record.device_id, frame["token"].get<std::string>());
      } else {
        entry->post(DeviceEventCommand{DeviceEventCommand::Kind::close, {}, {}});
        return;
      }
    } else if (entry->record.authenticated) {
      const auto message = nlohmann::json::parse(data, nullptr, false);
      if (message == nlohmann::json{{"v", 1}, {"type", "ping"}}) {
        ++entry->record.pings;
        if (behaviour_.answer_pings) entry->post(text(kPong));
      } else {
        entry->record.other_texts.push_back(data);
      }
      return;
    } else {
      entry->record.other_texts.push_back(data);
      return;
    }
  }
  const bool valid = check_(to_check->first, to_check->second);
  std::lock_guard lock(mutex_);
  Entry* entry = find(id);
  if (entry == nullptr) return;
  if (!valid) {
    entry->post(DeviceEventCommand{DeviceEventCommand::Kind::close, {}, {}});
    return;
  }
  entry->record.authenticated = true;
  switch (behaviour_.greeting) {
    case DeviceEventBehaviour::Greeting::ready:
      entry->post(text(kReady));
      break;
    case DeviceEventBehaviour::Greeting::custom:
      entry->post(text(behaviour_.custom_greeting));
      break;
    case DeviceEventBehaviour::Greeting::silent:
      break;
  }
  if (behaviour_.drop_after_greeting.count() > 0)
    entry->post(DeviceEventCommand{DeviceEventCommand::Kind::drop, {}, behaviour_.drop_after_greeting});
}

void DeviceEventChannel::on_binary(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  if (Entry* entry = find(id)) ++entry->record.binary_messages;
}

void DeviceEventChannel::detach(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  if (Entry* entry = find(id)) {
    entry->record.closed_at = std::chrono::steady_clock::now();
    entry->post = nullptr;
  }
}

std::size_t DeviceEventChannel::notify(const std::string& device_id) {
  std::lock_guard lock(mutex_);
  std::size_t reached = 0;
  for (auto& entry : entries_) {
    if (entry.record.closed_at || !entry.record.authenticated || entry.record.device_id != device_id) continue;
    entry.post(text(kStateChanged));
    ++reached;
  }
  return reached;
}

std::size_t DeviceEventChannel::send_to_all(const DeviceEventCommand& command) {
  std::lock_guard lock(mutex_);
  std::size_t reached = 0;
  for (auto& entry : entries_) {
    if (entry.record.closed_at || !entry.record.authenticated) continue;
    entry.post(command);
    ++reached;
  }
  return reached;
}

std::size_t DeviceEventChannel::drop_all() {
  std::lock_guard lock(mutex_);
  std::size_t reached = 0;
  for (auto& entry : entries_) {
    if (entry.record.closed_at) continue;
    entry.post(DeviceEventCommand{DeviceEventCommand::Kind::drop, {}, {}});
    ++reached;
  }
  return reached;
}

std::vector<DeviceEventConnection> DeviceEventChannel::connections() const {
  std::lock_guard lock(mutex_);
  std::vector<DeviceEventConnection> out;
  for (const auto& entry : entries_) out.push_back(entry.record);
  return out;
}

std::size_t DeviceEventChannel::live() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& entry : entries_)
    if (!entry.record.closed_at && entry.record.authenticated) ++count;
  return count;
}

}  // namespace kavlud::test_service
