#pragma once
// The two input commands of the front end and the host control loop's input
// sink. relay_send_input (viewer) sends one InputEvent from a page to the
// host as a type-2 relay frame; inject_input (host) hands an event that a
// page received on another channel to the injector under the session's
// control right. Session lookups come in through narrow interfaces, so the
// commands run against fakes in tests.

#include "input/injector.hpp"
#include "transport/bridge_queue.hpp"
#include "host_session/host_control.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavlud::input {

// Decodes standard base64 (trimmed of surrounding white space) from a
// command argument; "Invalid IPC data (base64): {}" with the decoder's text.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> decode_ipc_base64(std::string_view data);

inline constexpr std::string_view kInvalidInputEvent = "Invalid input event";

// What relay_send_input needs of the viewer's sessions.
class ViewerInputRoute {
 public:
  virtual ~ViewerInputRoute() = default;
  // The session in the active-viewer slot, or none.
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<std::string>> active_viewer_session() = 0;
  // The relay handle registered for the session (resolve_relay_handle).
  [[nodiscard]] virtual boost::asio::awaitable<transport::RelayHandle> relay_handle(
      const std::optional<std::string>& session_id) = 0;
  // Whether the viewer presentation admits input for the session: false
  // while its SAS overlay shows, or when it has no presentation entry.
  [[nodiscard]] virtual bool input_allowed(const std::optional<std::string>& session_id) = 0;
};

// The event text as it goes on the wire: a "wheel" object gets its numeric
// deltas negated back (the page sends them negated); any JSON value is
// written back compact with object members in name order; text that is not
// JSON comes back unchanged.
[[nodiscard]] std::string rewrite_outgoing_input(std::string_view text);

// relay_send_input (arguments `data`, base64 of the event's UTF-8 JSON, and
// `sessionId`): JSON null, or "Invalid IPC data (base64): {}", "Invalid input
// event", "The input event is too large" or the frame sender's error. While
// input is not allowed for the session it succeeds without sending.
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::json, std::string>> relay_send_input(
    ViewerInputRoute& route, std::string data, std::optional<std::string> session_id);

// Finds a host session's input state without waiting (the registry's
// try-lock); null when the registry is busy or there is no such session.
using HostInputLookup = std::function<std::shared_ptr<InputSession>(const std::string& session_id)>;

// inject_input (arguments `eventJson`, `sessionId`): the boolean of
// dispatch_input_event, or its error text. Without a session found the
// event has no control right: only releases pass, of what that control-less
// process-wide session holds, which is nothing.
[[nodiscard]] std::expected<nlohmann::json, std::string> inject_input(InputInjector& injector,
                                                                      const HostInputLookup& lookup,
                                                                      std::string_view event_json,
                                                                      const std::optional<std::string>& session_id);

// The host control loop's input sink for one session: the loop's own
// reading of the flag and the session's flag, read under the input lock,
// must both allow control.
[[nodiscard]] std::shared_ptr<host_session::HostInputSink> make_host_input_sink(std::shared_ptr<InputSession> session,
                                                                  InputInjector& injector);

}  // namespace kavlud::input
