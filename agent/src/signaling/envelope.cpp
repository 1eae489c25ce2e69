#include "signaling/envelope.hpp"

#include "common/json.hpp"

#include <array>
#include <variant>

namespace kavlud::signaling {

nlohmann::json build_signaling_envelope(std::string_view type, std::string_view session_id,
                                        std::string_view device_id, const nlohmann::json& payload,
                                        std::uint64_t epoch) {
  // nlohmann::json keeps object keys sorted, which is the wire order.
  nlohmann::json envelope = nlohmann::json::object();
  envelope["v"] = 1;
  envelope["type"] = std::string(type);
  envelope["session_id"] = std::string(session_id);
  envelope["device_id"] = std::string(device_id);
  envelope["epoch"] = epoch;
  envelope["payload"] = payload;
  return envelope;
}

std::string signaling_envelope_text(std::string_view type, std::string_view session_id, std::string_view device_id,
                                    const nlohmann::json& payload, std::uint64_t epoch) {
  return json::dump_compact(build_signaling_envelope(type, session_id, device_id, payload, epoch));
}

std::expected<Envelope, std::string> parse_signaling_envelope(std::string_view text) {
  json::Value value = KAVLUD_TRY(json::parse(text, kMaxEnvelopeBytes));
  const json::Object* object = value.as_object();
  if (object == nullptr) return std::unexpected(json::invalid_type(value, "an envelope object"));

  enum Key : std::size_t { type, session_id, device_id, payload, epoch, key_count };
  static constexpr std::array<std::string_view, key_count> names{"type", "session_id", "device_id", "payload",
                                                                   "epoch"};
  std::array<const json::Value*, key_count> found{};
  for (const json::Member& member : *object) {
    std::size_t index = 0;
    while (index < key_count && names[index] != member.key) ++index;
    if (index == key_count) continue;  // "v" and anything else: skipped
    if (found[index] != nullptr) return std::unexpected(json::duplicate_field(names[index], member.value.position()));
    found[index] = &member.value;
  }

  Envelope envelope;
  if (found[type] == nullptr) return std::unexpected(json::missing_field("type", value.position()));
  KAVLUD_TRY(json::read_json_value(*found[type], envelope.type));
  if (found[device_id] == nullptr) return std::unexpected(json::missing_field("device_id", value.position()));
  KAVLUD_TRY(json::read_json_value(*found[device_id], envelope.device_id));
  if (found[session_id] != nullptr) KAVLUD_TRY(json::read_json_value(*found[session_id], envelope.session_id));
  if (found[payload] != nullptr && !found[payload]->is_null()) {
    nlohmann::json body;
    KAVLUD_TRY(json::read_json_value(*found[payload], body));
    envelope.payload = std::move(body);
  }
  if (found[epoch] != nullptr) {
    const auto* number = std::get_if<std::uint64_t>(&found[epoch]->data());
    if (number == nullptr) return std::unexpected(json::invalid_type(*found[epoch], "an unsigned 64-bit epoch"));
    envelope.epoch = *number;
  }
  return envelope;
}

}  // namespace kavlud::signaling
