#include "parallel_transport/messages.hpp"

#include <arpa/inet.h>

#include <array>

namespace kavlud::parallel_transport {

nlohmann::json build_parallel_message(const nlohmann::json& offer_payload, std::string_view id,
                                      std::string_view phase, std::optional<std::string_view> mode,
                                      std::optional<std::string_view> hold) {
  nlohmann::json message = offer_payload.is_object() ? offer_payload : nlohmann::json::object();
  nlohmann::json inner = nlohmann::json::object();
  inner["id"] = std::string(id);
  inner["phase"] = std::string(phase);
  inner["mode"] = mode ? nlohmann::json(std::string(*mode)) : nlohmann::json(nullptr);
  if (hold) inner["hold"] = std::string(*hold);
  message[std::string(kMessageKey)] = std::move(inner);
  return message;
}

std::optional<ParallelMessage> read_parallel_message(const nlohmann::json& event) {
  if (!event.is_object()) return std::nullopt;
  const auto session = event.find("session_id");
  if (session == event.end() || !session->is_string()) return std::nullopt;
  const auto payload_it = event.find("payload");
  if (payload_it == event.end() || !payload_it->is_object()) return std::nullopt;
  const nlohmann::json& payload = *payload_it;
  const auto inner = payload.find(std::string(kMessageKey));
  if (inner == payload.end() || !inner->is_object()) return std::nullopt;
  const auto id = inner->find("id");
  if (id == inner->end() || !id->is_string()) return std::nullopt;

  ParallelMessage message;
  message.session_id = session->get<std::string>();
  message.id = id->get<std::string>();
  if (const auto phase = inner->find("phase"); phase != inner->end() && phase->is_string())
    message.phase = phase->get<std::string>();
  if (const auto mode = inner->find("mode"); mode != inner->end() && mode->is_string())
    message.mode = mode->get<std::string>();
  if (const auto hold = inner->find("hold"); hold != inner->end() && hold->is_string())
    message.hold = hold->get<std::string>();
  if (const auto addresses = payload.find("addresses"); addresses != payload.end() && addresses->is_array()) {
    for (const auto& element : *addresses)
      if (element.is_string()) message.addresses.push_back(element.get<std::string>());
  }
  if (const auto port = payload.find("port"); port != payload.end() && port->is_number_integer()) {
    // Signed and unsigned integers both; fractions are not integers here.
    const bool in_range = port->is_number_unsigned() ? port->get<std::uint64_t>() >= 1 && port->get<std::uint64_t>() <= 65535
                                                     : port->get<std::int64_t>() >= 1 && port->get<std::int64_t>() <= 65535;
    if (in_range) message.port = static_cast<std::uint16_t>(port->get<std::int64_t>());
  }
  return message;
}

bool is_dialable_lan_address(std::string_view text) {
  // inet_pton takes exactly four decimal parts without leading zeros; longer
  // texts are never addresses.
  if (text.empty() || text.size() > 15) return false;
  const std::string copy(text);
  std::array<std::uint8_t, 4> octets{};
  if (::inet_pton(AF_INET, copy.c_str(), octets.data()) != 1) return false;
  const std::uint8_t a = octets[0];
  const std::uint8_t b = octets[1];
  if (a == 10 || a == 127) return true;
  if (a == 172 && b >= 16 && b <= 31) return true;
  if (a == 192 && b == 168) return true;
  if (a == 169 && b == 254) return true;
  return false;
}

std::vector<std::string> dialable_lan_addresses(const std::vector<std::string>& offered, std::size_t limit,
                                                std::size_t* skipped) {
  std::vector<std::string> out;
  std::size_t refused = 0;
  for (const std::string& address : offered) {
    if (!is_dialable_lan_address(address)) {
      ++refused;
      continue;
    }
    if (out.size() < limit) out.push_back(address);
  }
  if (skipped) *skipped = refused;
  return out;
}

nlohmann::ordered_json lan_offer_payload(const LanOffer& offer) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["port"] = offer.port;
  payload["addresses"] = offer.addresses;
  return payload;
}

}  // namespace kavlud::parallel_transport
