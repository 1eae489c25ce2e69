#pragma once
// The device event supervisor: follows the device's configuration, starts,
// replaces and stops the stream task accordingly, and runs the
// incoming-session check after every notice from the stream and on a timer
// (check_period_live while the stream is live and nothing needs attention,
// otherwise check_period_idle).

#include "app_state/app_state.hpp"
#include "device_events/stream.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>

namespace kavlud::device_events {

// One incoming-session check of session acceptance: handles its own
// failures and sets the state's incoming_attention; the supervisor waits for
// it and does not look at its outcome. It carries the application handle.
using IncomingSessionCheck = std::function<boost::asio::awaitable<void>()>;

// The target the configuration asks for: present when the token is present
// and not empty and a device record with a non-empty id is stored.
[[nodiscard]] std::optional<DeviceEventTarget> wanted_target(const config::AppConfig& config);

// Never returns; runs as a task of its own, started once per process. The
// stream tasks it starts run on `options`' executor's underlying context,
// each on a strand of its own.
[[nodiscard]] boost::asio::awaitable<void> supervise_device_events(std::shared_ptr<app_state::AppState> state,
                                                                   IncomingSessionCheck check,
                                                                   DeviceEventOptions options = {});

}  // namespace kavlud::device_events
