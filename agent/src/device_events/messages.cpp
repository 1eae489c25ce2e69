#include "device_events/messages.hpp"

#include "common/json.hpp"

#include <nlohmann/json.hpp>

#include <array>

namespace kavlud::device_events {

std::expected<void, std::string> read_json_value(const json::Value& value, Credentials& out) {
  using json::FieldKind;
  static constexpr std::array<json::Field<Credentials>, 5> kFields = {
      json::field<&Credentials::version>("version", FieldKind::required),
      json::field<&Credentials::device_id>("device_id", FieldKind::required),
      json::field<&Credentials::url>("url", FieldKind::required),
      json::field<&Credentials::token>("token", FieldKind::required),
      json::field<&Credentials::expires_at>("expires_at", FieldKind::required),
  };
  return json::read_record(value, json::RecordSpec{"struct Credentials"}, kFields, out);
}

std::expected<void, std::string> read_json_value(const json::Value& value, Event& out) {
  using json::FieldKind;
  static constexpr std::array<json::Field<Event>, 2> kFields = {
      json::field<&Event::v>("v", FieldKind::required),
      json::field<&Event::type>("type", FieldKind::required),
  };
  return json::read_record(value, json::RecordSpec{"struct Event"}, kFields, out);
}

std::expected<Credentials, std::string> read_credentials(std::string_view body) {
  return json::read_text<Credentials>(body, kMaxCredentialsBytes);
}

std::expected<Event, std::string> read_event(std::string_view text) {
  return json::read_text<Event>(text, kMaxEventBytes);
}

ServiceMessage classify_message(std::string_view text) {
  const auto event = read_event(text);
  if (!event || event->v != 1) return ServiceMessage::unexpected;
  if (event->type == "ready") return ServiceMessage::ready;
  if (event->type == "pong") return ServiceMessage::pong;
  if (event->type == "state_changed") return ServiceMessage::state_changed;
  return ServiceMessage::unexpected;
}

std::string auth_frame(std::string_view token) {
  nlohmann::ordered_json frame;
  frame["token"] = std::string(token);
  frame["type"] = "auth";
  return json::dump_compact(frame);
}

}  // namespace kavlud::device_events
