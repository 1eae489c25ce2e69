#pragma once
// The script bridge's wire between a page and the shell, without GTK: the
// global object injected into every page before its scripts run, the call
// message a page sends, the reply it gets and the script that delivers an
// event. Payloads only ever travel as JSON written by the JSON writer; the
// shell never evaluates text that came from a page.

#include "common/json.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace kavlud::shell {

// The name of the script message handler the bridge posts to.
inline constexpr std::string_view kBridgeHandlerName = "kavlud";
// The page global that the bridge publishes.
inline constexpr std::string_view kBridgeGlobalName = "KavludShell";
// Call messages beyond this size are refused before they are parsed.
inline constexpr std::size_t kMaxBridgeMessageBytes = std::size_t{64} << 20;

// The bridge script for a page in the window `window_label` whose web view
// is `webview_label`.
[[nodiscard]] std::string bridge_script(std::string_view window_label, std::string_view webview_label);

// One call of a page: a command name and its arguments, or a raw byte body.
struct BridgeCall {
  std::string command;
  json::Value args;  // an empty object when the page gave none
  bool bytes_payload = false;
};

// Reads the text a page posted: {"cmd": text, "args": any, "bytes": bool}.
[[nodiscard]] std::expected<BridgeCall, std::string> parse_bridge_call(std::string_view text);

// The reply texts the bridge turns into a resolved or rejected promise.
[[nodiscard]] std::string reply_resolved(const nlohmann::json& value);
[[nodiscard]] std::string reply_rejected(std::string_view error);

// Event names: 1 to 128 of letters, digits, "-", "/", ":" and "_".
[[nodiscard]] bool is_valid_event_name(std::string_view name);

// The script that hands `event` with `payload` to a page's listeners.
// Pure ASCII; invalid UTF-8 in the payload is replaced, never passed on.
[[nodiscard]] std::string event_delivery_script(std::string_view event, const nlohmann::json& payload);

// JSON text of `value`, ASCII only (the form every script the shell builds
// uses).
[[nodiscard]] std::string script_json(const nlohmann::json& value);

}  // namespace kavlud::shell
