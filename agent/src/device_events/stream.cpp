#include "device_events/stream.hpp"

#include "api/endpoints.hpp"
#include "device_events/messages.hpp"
#include "device_events/url.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <random>
#include <variant>

namespace kavlud::device_events {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

void send_notice(NoticeSender& sender) {
  sender.modify([](std::uint64_t& counter) { ++counter; });
}

LiveConnectionGuard::LiveConnectionGuard(std::shared_ptr<std::atomic<bool>> connected, NoticeSender notices)
    : connected_(std::move(connected)), notices_(std::move(notices)) {}

LiveConnectionGuard::~LiveConnectionGuard() {
  connected_->store(false);
  send_notice(notices_);
}

namespace {

using Addresses = std::expected<std::vector<tcp::endpoint>, std::string>;

// The operating system's resolver, once, every family; filtered by the caller.
asio::awaitable<Addresses> system_lookup(std::string host, std::uint16_t port) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] =
      co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(ec.message());
  std::vector<tcp::endpoint> addresses;
  for (const auto& entry : results) addresses.push_back(entry.endpoint());
  co_return addresses;
}

// `op` bounded by `limit`: its result, or nothing when the time ran out
// first (the operation is then cancelled).
template <class T>
asio::awaitable<std::optional<T>> within(milliseconds limit, asio::awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(outcome));
}

std::uint16_t default_random() {
  thread_local std::mt19937 engine{std::random_device{}()};
  return static_cast<std::uint16_t>(std::uniform_int_distribution<unsigned>(0, 0xFFFF)(engine));
}

std::int64_t system_wall_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

enum class Ending : std::uint8_t { failed, renewal };

struct AttemptEnd {
  Ending ending = Ending::failed;
  bool long_wait = false;
};

struct Live {
  Clock::time_point last_activity;
};

// Reads until something ends the live connection; pongs and state changes
// are activity, control frames are answered below and are not.
asio::awaitable<Ending> read_live(websocket::WebSocket& ws, Live& live, NoticeSender& notices) {
  for (;;) {
    auto message = co_await ws.read();
    if (!message || message->kind != websocket::Message::Kind::text) co_return Ending::failed;
    switch (classify_message(message->data)) {
      case ServiceMessage::pong:
        live.last_activity = Clock::now();
        break;
      case ServiceMessage::state_changed:
        send_notice(notices);
        live.last_activity = Clock::now();
        break;
      case ServiceMessage::ready:
      case ServiceMessage::unexpected:
        co_return Ending::failed;
    }
  }
}

// Pings, the silence limit and the renewal deadline of a live connection.
asio::awaitable<Ending> keep_live(websocket::WebSocket& ws, const Live& live, Clock::time_point renewal_deadline,
                                  const DeviceEventLimits& limits) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The tick due at "ready" is taken there: the first ping follows a period later.
  Clock::time_point next_ping = Clock::now() + limits.ping_period;
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= renewal_deadline) co_return Ending::renewal;
    const Clock::time_point silent_at = live.last_activity + limits.silence_limit;
    if (now >= silent_at) co_return Ending::failed;
    if (now >= next_ping) {
      auto sent = co_await within(limits.ping_send_timeout, ws.write_text(kPingFrame));
      if (!sent || !*sent) co_return Ending::failed;
      // A late tick is not made up: the next one is a full period after it.
      next_ping = Clock::now() + limits.ping_period;
      continue;
    }
    timer.expires_at(std::min({renewal_deadline, silent_at, next_ping}));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

struct Attempt {
  const DeviceEventTarget& target;
  const api::ApiClient& client;
  const std::shared_ptr<std::atomic<bool>>& connected;
  NoticeSender& notices;
  const DeviceEventOptions& options;

  std::int64_t wall_now() const {
    return options.wall_seconds ? options.wall_seconds() : system_wall_seconds();
  }

  asio::awaitable<AttemptEnd> run() {
    const DeviceEventLimits& limits = options.limits;
    AttemptEnd end;

    auto answer = co_await api::send_device_events_request(client);
    std::expected<Credentials, api::ApiError> credentials =
        answer ? api::read_json_response(*answer, read_credentials)
               : std::expected<Credentials, api::ApiError>(std::unexpected(std::move(answer).error()));
    if (!credentials) {
      // The service has no channel for us: ask again much later.
      const auto status = credentials.error().status();
      if (credentials.error().kind() == api::ApiError::Kind::Api && status && (*status == 404 || *status == 405))
        end.long_wait = true;
      co_return end;
    }
    if (credentials->version != 1 || credentials->device_id != target.device_id) {
      end.long_wait = true;
      co_return end;
    }
    const std::optional<std::string> url = device_events_url(*credentials);
    if (!url) co_return end;
    if (!validity_acceptable(credentials->expires_at, wall_now(), limits)) co_return end;

    auto opened = co_await within(limits.connect_timeout, connect_device_events(*url, WebSocketSettings{},
                                                                                options.lookup));
    if (!opened || !*opened) co_return end;
    std::unique_ptr<websocket::WebSocket> ws = std::move(**opened);

    auto sent = co_await within(limits.auth_send_timeout, ws->write_text(auth_frame(credentials->token)));
    if (!sent || !*sent) co_return end;

    auto first = co_await within(limits.ready_timeout, ws->read());
    if (!first || !*first || (*first)->kind != websocket::Message::Kind::text ||
        classify_message((*first)->data) != ServiceMessage::ready)
      co_return end;

    connected->store(true);
    const LiveConnectionGuard guard(connected, notices);
    send_notice(notices);
    Live live{Clock::now()};
    const Clock::time_point renewal_deadline =
        live.last_activity + renewal_delay(credentials->expires_at, wall_now(), limits);

    using namespace asio::experimental::awaitable_operators;
    auto ended = co_await (read_live(*ws, live, notices) || keep_live(*ws, live, renewal_deadline, limits));
    end.ending = std::visit([](Ending e) { return e; }, ended);
    // The guard goes first, then the connection, dropped without a close frame.
    co_return end;
  }
};

}  // namespace

asio::awaitable<std::expected<std::unique_ptr<websocket::WebSocket>, std::string>> connect_device_events(
    std::string_view url_text, const WebSocketSettings& settings, const HostLookup& lookup) {
  auto parsed = boost::urls::parse_uri(url_text);
  if (!parsed) co_return std::unexpected(std::string("the channel URL does not parse"));
  const boost::urls::url_view url = *parsed;
  websocket::Endpoint endpoint;
  if (url.scheme() == "wss") {
    endpoint.scheme = websocket::Scheme::wss;
    endpoint.port = 443;
  } else if (url.scheme() == "ws") {
    endpoint.scheme = websocket::Scheme::ws;
    endpoint.port = 80;
  } else {
    co_return std::unexpected(std::string("the channel URL is not a WebSocket URL"));
  }
  if (!url.has_authority() || url.encoded_host().empty())
    co_return std::unexpected(std::string("the channel URL has no host"));
  if (url.has_port() && !url.port().empty()) {
    endpoint.port = url.port_number();
    endpoint.port_written = true;
  }

  std::vector<tcp::endpoint> candidates;
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4: {
      endpoint.host = std::string(url.encoded_host());
      candidates.emplace_back(asio::ip::make_address_v4(url.host_ipv4_address().to_bytes()), endpoint.port);
      break;
    }
    case boost::urls::host_type::name: {
      endpoint.host = std::string(url.host());
      // GCC 12 miscompiles co_await inside a conditional expression: keep
      // the two look-ups apart.
      Addresses found;
      if (lookup) {
        found = co_await lookup(endpoint.host, endpoint.port);
      } else {
        found = co_await system_lookup(endpoint.host, endpoint.port);
      }
      if (!found) co_return std::unexpected(std::move(found).error());
      for (const tcp::endpoint& address : *found)
        if (address.address().is_v4()) candidates.push_back(address);
      break;
    }
    default:
      // IPv6 (and future) literals: the channel is reached over IPv4 only.
      break;
  }
  if (candidates.empty()) co_return std::unexpected(std::string("the channel host has no IPv4 address"));

  endpoint.target = url.encoded_path().empty() ? std::string("/") : std::string(url.encoded_path());
  if (url.has_query()) endpoint.target += "?" + std::string(url.encoded_query());

  websocket::WebSocketLimits limits;
  // Every data frame belongs to a message, so the message bound is the frame
  // bound too; control frames are at most 125 bytes by the protocol.
  limits.max_message_bytes = std::min(settings.max_message_bytes, settings.max_frame_bytes);
  limits.write_frame_bytes = settings.write_buffer_bytes;
  auto socket = co_await websocket::connect_first(candidates, limits);
  if (!socket) co_return std::unexpected(std::move(socket).error());
  co_return co_await websocket::open_websocket(std::move(*socket), endpoint, limits);
}

asio::awaitable<void> run_device_event_stream(DeviceEventTarget target, std::shared_ptr<std::atomic<bool>> connected,
                                              NoticeSender notices, DeviceEventOptions options) {
  const api::ApiClient client = api::new_api_client(target.api_base_url, target.token, options.api_limits);
  Backoff backoff(options.limits);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    const Clock::time_point started = Clock::now();
    AttemptEnd end;
    try {
      end = co_await Attempt{target, client, connected, notices, options}.run();
    } catch (const boost::system::system_error& error) {
      // The supervisor's abort ends the task; anything else is one more
      // failed attempt.
      if (error.code() == asio::error::operation_aborted) throw;
    } catch (const std::exception&) {
    }
    if (end.ending == Ending::renewal) backoff.reset();
    const auto lasted = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
    const std::uint16_t random = options.random ? options.random() : default_random();
    pause.expires_after(backoff.next_pause(lasted, end.long_wait, random));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

}  // namespace kavlud::device_events
