#pragma once
// Display messages on the bridge: the viewer's display selection and list
// request, and the host's display list to one viewer or to every viewer of
// the captured screen. All are frame type 6 queued with waiting, so a
// display change is never dropped.

#include "transport/bridge_queue.hpp"
#include "video/display_message.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace kavlud::transport {

// Serialises `message` (its error text returned unchanged) and queues it as
// one type-6 frame with queue_relay_frame.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> send_display_message(
    RelayHandle handle, video::DisplayMessage message);

// Queues one type-6 frame, serialised once, on every handle in list order,
// one after the other. Succeeds when at least one handle took it; otherwise
// fails with the most recent failure, or "The bridge is not running" for an
// empty list.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> publish_display_message(
    std::vector<RelayHandle> handles, video::DisplayMessage message);

// The viewer's "select_display" {index} and "request_list", through
// send_relay_frame with "The display message is too large".
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> send_display_select(RelayHandle handle,
                                                                                           std::uint32_t index);
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> send_display_list_request(RelayHandle handle);

}  // namespace kavlud::transport
