#include "shell/bridge.hpp"

#include <algorithm>
#include <cctype>

namespace kavlud::shell {
namespace {

// Published as a frozen, non-writable global before any page script runs.
// Window and web-view labels are filled in per page. The object offers the
// command call, events and the current window; it is also reachable in the
// module shapes the front end looks for (core, event, window, webviewWindow).
constexpr std::string_view kBridgeSource = R"JS((function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__KAVLUD_GLOBAL__')) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers['__KAVLUD_HANDLER__'];
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  var windowLabel = __KAVLUD_WINDOW__;
  var webviewLabel = __KAVLUD_WEBVIEW__;
  var listeners = new Map();
  var nextListener = 1;

  function invoke(cmd, args) {
    var message;
    try {
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        message = JSON.stringify({ cmd: String(cmd), bytes: true });
      } else {
        message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
      }
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    return post(message).then(function (reply) {
      var answer = JSON.parse(reply);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  }

  function deliver(event, payload) {
    var set = listeners.get(event);
    if (!set) return;
    Array.from(set.entries()).forEach(function (entry) {
      try {
        entry[1]({ event: event, id: entry[0], payload: payload, windowLabel: windowLabel });
      } catch (e) {
        console.error(e);
      }
    });
  }

  function listen(event, callback) {
    return invoke('event|listen', { event: event }).then(function () {
      var id = nextListener++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, callback);
      return function unlisten() {
        var set = listeners.get(event);
        if (set && set.delete(id)) invoke('event|unlisten', { event: event }).catch(function () {});
      };
    });
  }

  function once(event, callback) {
    var stop = null;
    return listen(event, function (e) {
      if (stop) stop();
      callback(e);
    }).then(function (unlisten) {
      stop = unlisten;
      return unlisten;
    });
  }

  function emit(event, payload) {
    return invoke('event|emit', { event: event, payload: payload === undefined ? null : payload });
  }

  function emitTo(target, event, payload) {
    var label = typeof target === 'string' ? target : target && target.label;
    return invoke('event|emit_to', { target: label, event: event, payload: payload === undefined ? null : payload });
  }

  function op(name, args) {
    return function () { return invoke('window|' + name, args ? args.apply(null, arguments) : {}); };
  }

  var currentWindow = Object.freeze({
    label: windowLabel,
    show: op('show'),
    hide: op('hide'),
    close: op('close'),
    minimize: op('minimize'),
    unminimize: op('unminimize'),
    setFocus: op('set_focus'),
    setFullscreen: op('set_fullscreen', function (value) { return { value: !!value }; }),
    setTitle: op('set_title', function (title) { return { value: String(title) }; }),
    startDragging: op('start_dragging'),
    startResizeDragging: op('start_resize_dragging', function (direction) { return { value: String(direction) }; }),
    toggleMaximize: op('toggle_maximize'),
    isVisible: op('is_visible'),
    isMinimized: op('is_minimized'),
    isMaximized: op('is_maximized'),
    isFullscreen: op('is_fullscreen'),
    isFocused: op('is_focused'),
    isAlwaysOnTop: op('is_always_on_top'),
    title: op('title'),
    innerSize: op('inner_size'),
    outerSize: op('outer_size'),
    innerPosition: op('inner_position'),
    outerPosition: op('outer_position'),
    scaleFactor: op('scale_factor'),
    listen: function (event, callback) { return listen(event, callback); },
    once: function (event, callback) { return once(event, callback); },
    emit: emit,
    emitTo: emitTo
  });
  function getCurrentWindow() { return currentWindow; }

  var bridge = Object.freeze({
    invoke: invoke,
    listen: listen,
    once: once,
    emit: emit,
    emitTo: emitTo,
    getCurrentWindow: getCurrentWindow,
    getCurrentWebviewWindow: getCurrentWindow,
    windowLabel: windowLabel,
    webviewLabel: webviewLabel,
    core: Object.freeze({ invoke: invoke }),
    event: Object.freeze({ listen: listen, once: once, emit: emit, emitTo: emitTo }),
    window: Object.freeze({ getCurrentWindow: getCurrentWindow, getCurrent: getCurrentWindow }),
    webviewWindow: Object.freeze({ getCurrentWebviewWindow: getCurrentWindow, getCurrent: getCurrentWindow }),
    __deliver: deliver
  });
  Object.defineProperty(window, '__KAVLUD_GLOBAL__', { value: bridge, writable: false, configurable: false, enumerable: false });
})();
)JS";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string script_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::json::error_handler_t::replace);
}

std::string bridge_script(std::string_view window_label, std::string_view webview_label) {
  std::string script(kBridgeSource);
  replace_all(script, "__KAVLUD_GLOBAL__", kBridgeGlobalName);
  replace_all(script, "__KAVLUD_HANDLER__", kBridgeHandlerName);
  replace_all(script, "__KAVLUD_WINDOW__", script_json(std::string(window_label)));
  replace_all(script, "__KAVLUD_WEBVIEW__", script_json(std::string(webview_label)));
  return script;
}

std::expected<BridgeCall, std::string> parse_bridge_call(std::string_view text) {
  auto parsed = json::parse(text, kMaxBridgeMessageBytes);
  if (!parsed) return std::unexpected("Malformed bridge call: " + parsed.error());
  const json::Object* object = parsed->as_object();
  if (object == nullptr) return std::unexpected(std::string("Malformed bridge call: not an object"));
  BridgeCall call;
  call.args = json::Value(json::Object{}, {});
  bool have_command = false;
  for (json::Member& m : *parsed->as_object()) {
    if (m.key == "cmd") {
      const std::string* name = m.value.as_string();
      if (name == nullptr) return std::unexpected(std::string("Malformed bridge call: cmd is not a string"));
      call.command = *name;
      have_command = true;
    } else if (m.key == "args") {
      call.args = std::move(m.value);
    } else if (m.key == "bytes") {
      const bool* flag = std::get_if<bool>(&m.value.data());
      call.bytes_payload = flag != nullptr && *flag;
    }
  }
  if (!have_command) return std::unexpected(std::string("Malformed bridge call: no cmd"));
  return call;
}

std::string reply_resolved(const nlohmann::json& value) {
  nlohmann::json reply = {{"ok", true}, {"value", value}};
  return script_json(reply);
}

std::string reply_rejected(std::string_view error) {
  nlohmann::json reply = {{"ok", false}, {"error", std::string(error)}};
  return script_json(reply);
}

bool is_valid_event_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  return std::ranges::all_of(name, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

std::string event_delivery_script(std::string_view event, const nlohmann::json& payload) {
  std::string script = "(function(){var b=window.";
  script += kBridgeGlobalName;
  script += ";if(b)b.__deliver(";
  script += script_json(std::string(event));
  script += ",";
  script += script_json(payload);
  script += ");})();";
  return script;
}

}  // namespace kavlud::shell
