#include "signaling/signaling_connection.hpp"

#include "common/json.hpp"
#include "common/result.hpp"
#include "common/runtime.hpp"
#include "signaling/envelope.hpp"
#include "signaling/signaling_reader.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <limits>

namespace kavlud::signaling {

namespace asio = boost::asio;

namespace {

// application/x-www-form-urlencoded: a space becomes "+", everything but
// A-Z a-z 0-9 "*-._" is percent-encoded.
std::string form_encode(std::string_view value) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 0x0f];
    }
  }
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The parsed parts the connect needs of a built address.
struct Address {
  websocket::Endpoint endpoint;
};

std::expected<Address, std::string> split_address(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::unexpected("Invalid WebSocket URL: " + parsed.error().message());
  const boost::urls::url_view& url = *parsed;
  Address address;
  const std::string scheme = lower(url.scheme());
  address.endpoint.scheme = scheme == "wss" ? websocket::Scheme::wss : websocket::Scheme::ws;
  address.endpoint.host = std::string(url.host_address());
  if (!url.has_authority() || address.endpoint.host.empty())
    return std::unexpected(std::string("WebSocket URL has no hostname"));
  if (url.has_port()) {
    address.endpoint.port = url.port_number();
    address.endpoint.port_written = true;
  } else {
    address.endpoint.port = address.endpoint.scheme == websocket::Scheme::wss ? 443 : 80;
  }
  if (address.endpoint.port == 0) return std::unexpected(std::string("WebSocket URL has no port"));
  std::string target(url.encoded_path());
  if (target.empty()) target = "/";
  if (url.has_query()) target += "?" + std::string(url.encoded_query());
  address.endpoint.target = std::move(target);
  return address;
}

}  // namespace

std::expected<std::string, std::string> build_signaling_url(std::string_view url, std::string_view channel_id,
                                                            std::string_view device_id, std::string_view role) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected(parsed.error().message());
  boost::urls::url built(*parsed);
  const std::string scheme = lower(built.scheme());
  std::string ws_scheme;
  if (scheme == "ws" || scheme == "http") {
    ws_scheme = "ws";
  } else if (scheme == "wss" || scheme == "https") {
    ws_scheme = "wss";
  } else {
    return std::unexpected("Unsupported signaling scheme: " + scheme);
  }
  built.set_scheme(ws_scheme);
  built.set_encoded_path("/ws");
  built.set_encoded_query("channel=" + form_encode(channel_id) + "&device_id=" + form_encode(device_id) +
                          "&role=" + form_encode(role));
  return std::string(built.buffer());
}

asio::awaitable<std::expected<SignalingConnection, std::string>> connect_signaling(
    std::shared_ptr<const SignalingEnvironment> environment, SignalingRequest request) {
  if (!request.key_state) co_return std::unexpected(std::string("Session key exchange state is missing"));
  // A session without an agreement record offers no parallel transport.
  if (!request.identity.parallel_support)
    request.identity.parallel_support = std::make_shared<ParallelTransportSupport>(false);
  const records::RemoteSession& session = request.session;
  const records::SignalingInfo& info = session.signaling;
  if (request.role == "initiator" && request.metrics) metrics::mark_signaling_connected(*request.metrics);

  KAVLUD_CO_TRY(const std::string url,
                build_signaling_url(info.url, info.channel_id, request.device_id, request.role));
  KAVLUD_CO_TRY(const Address address, split_address(url));
  const websocket::Endpoint& endpoint = address.endpoint;

  if (!environment->resolve) co_return std::unexpected(std::string("No name resolver is configured"));
  KAVLUD_CO_TRY(const auto addresses, co_await environment->resolve(endpoint.host, endpoint.port));
  if (addresses.empty()) co_return std::unexpected("No IPv4 addresses for " + endpoint.host);
  auto socket = co_await websocket::connect_first(addresses, environment->websocket_limits);
  if (!socket) co_return std::unexpected("IPv4 signaling connection error: " + socket.error());

  auto opened = co_await websocket::open_websocket(std::move(*socket), endpoint, environment->websocket_limits);
  if (!opened) co_return std::unexpected("WebSocket connection error: " + opened.error());
  std::shared_ptr<websocket::WebSocket> ws = std::move(*opened);

  // Unbounded: queueing must never wait or fail while the reader runs.
  auto [outgoing_tx, outgoing_rx] = make_channel<std::string>(std::numeric_limits<std::size_t>::max());
  auto [stop_tx, stop_rx] = make_watch(false);

  if (info.join_token && !info.join_token->empty()) {
    nlohmann::json auth = nlohmann::json::object();
    auth["type"] = "auth";
    auth["token"] = *info.join_token;
    auto written = co_await ws->write_text(json::dump_compact(auth));
    if (!written) co_return std::unexpected("Could not authorize WebSocket: " + written.error());
  }

  if (environment->hooks.events) {
    nlohmann::json payload = nlohmann::json::object();
    payload["session_id"] = session.id;
    payload["role"] = request.role;
    (void)environment->hooks.events->emit_all("signaling-connected", payload);
  }

  if (request.role == "initiator" && !request.rejoin) {
    nlohmann::json payload = nlohmann::json::object();
    payload["unattended"] = session.unattended;
    auto written = co_await ws->write_text(signaling_envelope_text(message_type::session_request, session.id,
                                                                   request.device_id, payload, info.epoch));
    if (!written) co_return std::unexpected("Could not send session request: " + written.error());
  } else if (request.role == "target") {
    auto written = co_await ws->write_text(signaling_envelope_text(message_type::session_accept, session.id,
                                                                   request.device_id, nlohmann::json::object(),
                                                                   info.epoch));
    if (!written) co_return std::unexpected("Could not confirm session: " + written.error());
  }

  SignalingConnection connection;
  connection.connected = std::make_shared<std::atomic<bool>>(true);
  connection.replaced = std::make_shared<std::atomic<bool>>(false);
  connection.epoch = info.epoch;

  ReaderInputs inputs;
  inputs.environment = environment;
  inputs.socket = std::move(ws);
  inputs.outgoing_rx = std::move(outgoing_rx);
  inputs.outgoing_tx = outgoing_tx;
  inputs.stop = std::move(stop_rx);
  inputs.first_resend = std::chrono::steady_clock::now() + environment->limits.resend_period;
  inputs.session_id = session.id;
  inputs.device_id = request.device_id;
  inputs.role = request.role;
  inputs.epoch = info.epoch;
  inputs.connected = connection.connected;
  inputs.replaced = connection.replaced;
  inputs.identity = std::move(request.identity);
  inputs.key_state = std::move(request.key_state);
  inputs.metrics = std::move(request.metrics);
  spawn(co_await asio::this_coro::executor, "signaling", run_signaling_reader(std::move(inputs)));

  connection.stop = std::move(stop_tx);
  connection.outgoing = std::move(outgoing_tx);
  co_return std::move(connection);
}

asio::awaitable<std::expected<SignalingConnection, std::string>> open_session_signaling(
    std::shared_ptr<const SignalingEnvironment> environment, SignalingRequest request) {
  request.rejoin = false;
  co_return co_await connect_signaling(std::move(environment), std::move(request));
}

asio::awaitable<std::expected<SignalingConnection, std::string>> rejoin_session_signaling(
    std::shared_ptr<const SignalingEnvironment> environment, SignalingRequest request) {
  request.rejoin = true;
  co_return co_await connect_signaling(std::move(environment), std::move(request));
}

std::expected<void, std::string> queue_signaling_envelope(SignalingConnection& connection, std::string text) {
  if (!connection.outgoing || connection.outgoing.try_send(std::move(text)) != SendStatus::sent)
    return std::unexpected(std::string("Signaling channel closed"));
  return {};
}

std::expected<void, std::string> envelope_to_text(SignalingConnection& connection, std::string_view session_id,
                                                  std::string_view device_id, std::string_view type,
                                                  const nlohmann::json& payload) {
  return queue_signaling_envelope(connection,
                                  signaling_envelope_text(type, session_id, device_id, payload, connection.epoch));
}

void stop_signaling_task(SignalingConnection connection) {
  if (connection.stop) connection.stop.set(true);
}

asio::awaitable<void> disconnect_signaling(SignalingSlot& slot) {
  auto guard = co_await slot.mutex.lock();
  std::optional<SignalingConnection> taken = std::move(slot.connection);
  slot.connection.reset();
  if (taken) stop_signaling_task(std::move(*taken));
}

asio::awaitable<std::expected<void, std::string>> send_signaling_envelope(SignalingSlot& slot,
                                                                          std::string_view session_id,
                                                                          std::string_view device_id,
                                                                          std::string_view type,
                                                                          nlohmann::json payload) {
  auto guard = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(std::string("Signaling is not connected"));
  co_return envelope_to_text(*slot.connection, session_id, device_id, type, payload);
}

HostResolver system_host_resolver(Runtime& runtime) {
  return [&runtime](std::string host, std::uint16_t port) { return dns::resolve_host(runtime, std::move(host), port); };
}

}  // namespace kavlud::signaling
