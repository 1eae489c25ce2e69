#include "input/input_commands.hpp"

#include "common/json.hpp"
#include "common/result.hpp"
#include "input/input_event.hpp"
#include "platform/text.hpp"
#include "transport/frame.hpp"

#include "kavlud/core/crypto/base64.hpp"

#include <utility>

namespace kavlud::input {

namespace {

class SessionInputSink final : public host_session::HostInputSink {
 public:
  SessionInputSink(std::shared_ptr<InputSession> session, InputInjector& injector)
      : session_(std::move(session)), injector_(injector) {}

  std::expected<bool, std::string> dispatch_input_event(std::string_view text, bool control_allowed) override {
    return injector_.dispatch_input_event(text, session_.get(), control_allowed);
  }

 private:
  std::shared_ptr<InputSession> session_;
  InputInjector& injector_;
};

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> decode_ipc_base64(std::string_view data) {
  auto bytes = core::base64_decode(data);
  if (!bytes) return std::unexpected("Invalid IPC data (base64): " + bytes.error());
  return bytes;
}

std::string rewrite_outgoing_input(std::string_view text) {
  std::expected<json::Value, std::string> parsed = json::parse(text, kMaxInputEventBytes);
  if (!parsed) return std::string(text);
  nlohmann::json value;
  if (!json::read_json_value(*parsed, value)) return std::string(text);
  if (value.is_object()) {
    const auto type = value.find("type");
    if (type != value.end() && type->is_string() && type->get_ref<const std::string&>() == "wheel") {
      for (const char* axis : {"delta_x", "delta_y"}) {
        const auto delta = value.find(axis);
        if (delta != value.end() && delta->is_number()) *delta = -delta->get<double>();
      }
    }
  }
  return json::dump_compact(value);
}

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> relay_send_input(
    ViewerInputRoute& route, std::string data, std::optional<std::string> session_id) {
  KAVLUD_CO_TRY(std::vector<std::uint8_t> bytes, decode_ipc_base64(data));
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!platform::is_valid_utf8(text)) co_return std::unexpected(std::string(kInvalidInputEvent));
  const std::string wire = rewrite_outgoing_input(text);
  std::optional<std::string> target = std::move(session_id);
  if (!target) target = co_await route.active_viewer_session();
  transport::RelayHandle handle = co_await route.relay_handle(target);
  if (!route.input_allowed(target)) co_return nlohmann::json(nullptr);
  std::vector<std::uint8_t> payload(wire.begin(), wire.end());
  auto sent = co_await transport::send_relay_frame(std::move(handle), transport::FRAME_INPUT, std::move(payload), transport::kInputEventTooLarge);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return nlohmann::json(nullptr);
}

std::expected<nlohmann::json, std::string> inject_input(InputInjector& injector, const HostInputLookup& lookup,
                                                        std::string_view event_json,
                                                        const std::optional<std::string>& session_id) {
  std::shared_ptr<InputSession> session;
  if (session_id && lookup) session = lookup(*session_id);
  const bool handled = KAVLUD_TRY(injector.dispatch_input_event(event_json, session.get()));
  return nlohmann::json(handled);
}

std::shared_ptr<host_session::HostInputSink> make_host_input_sink(std::shared_ptr<InputSession> session, InputInjector& injector) {
  return std::make_shared<SessionInputSink>(std::move(session), injector);
}

}  // namespace kavlud::input
