#include "clipboard/clipboard_message.hpp"

#include "clipboard/clipboard_access.hpp"
#include "common/json.hpp"
#include "platform/text.hpp"
#include "transport/frame.hpp"

#include <nlohmann/json.hpp>

#include <string_view>

namespace kavlud::clipboard {

namespace {

constexpr std::size_t kMaxRequestIdBytes = 64;

}  // namespace

std::optional<IncomingClipboard> read_clipboard_message(std::span<const std::uint8_t> payload) {
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  if (!platform::is_valid_utf8(text)) return std::nullopt;
  IncomingClipboard incoming;
  bool is_object = false;
  nlohmann::json value;
  if (auto parsed = json::parse(text, transport::kMaxRelayPayload); parsed && json::read_json_value(*parsed, value)) {
    const auto type = value.is_object() ? value.find("type") : value.end();
    is_object = type != value.end() && type->is_string() && type->get_ref<const std::string&>() == "clipboard";
  }
  if (is_object) {
    const auto content = value.find("content");
    if (content == value.end() || !content->is_string()) return std::nullopt;
    incoming.content = content->get<std::string>();
    const auto applied = value.find("applied");
    const bool was_applied = applied != value.end() && applied->is_boolean() && applied->get<bool>();
    const auto id = value.find("request_id");
    if (!was_applied && id != value.end() && id->is_string()) {
      const auto& request_id = id->get_ref<const std::string&>();
      if (!request_id.empty() && request_id.size() <= kMaxRequestIdBytes) incoming.request_id = request_id;
    }
  } else {
    incoming.content = std::string(text);
  }
  if (incoming.content.empty() || incoming.content.size() > kMaxClipboardBytes) return std::nullopt;
  return incoming;
}

std::string clipboard_change_message(const std::string& text) {
  // nlohmann::json keeps members in name order, as the message wants them.
  nlohmann::json message;
  message["content"] = text;
  message["format"] = "text/plain";
  message["type"] = "clipboard";
  return json::dump_compact(message);
}

std::string clipboard_ack_message(const std::string& text, const std::string& request_id) {
  nlohmann::json message;
  message["applied"] = true;
  message["content"] = text;
  message["format"] = "text/plain";
  message["request_id"] = request_id;
  message["type"] = "clipboard";
  return json::dump_compact(message);
}

std::vector<std::uint8_t> clipboard_frame(const std::string& message) {
  return transport::encode_relay_frame(transport::FRAME_CLIPBOARD, std::span(reinterpret_cast<const std::uint8_t*>(message.data()),
                                                       message.size()));
}

}  // namespace kavlud::clipboard
