#include "transport/lane_connect.hpp"

#include "common/log.hpp"
#include "kavlud/core/text/utf8.hpp"
#include "transport/lane.hpp"
#include "transport/lane_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <fmt/format.h>
#include <variant>

namespace kavlud::transport {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Invalid bytes become U+FFFD, one per byte.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (const auto code_point = core::decode_utf8_at(s, i)) {
      out.append(s.substr(i, code_point->length));
      i += code_point->length;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// The system look-up, each on a thread of `pool`.
RelayResolver system_relay_resolver(asio::thread_pool& pool) {
  auto runner = [&pool](std::function<dns::ResolveResult()> job) -> asio::awaitable<dns::ResolveResult> {
    co_return co_await asio::co_spawn(
        pool.get_executor(), [job = std::move(job)]() -> asio::awaitable<dns::ResolveResult> { co_return job(); },
        asio::use_awaitable);
  };
  auto resolver = std::make_shared<dns::NameResolver>(&dns::system_lookup, runner);
  return [resolver](std::string host, std::uint16_t port) { return resolver->resolve(std::move(host), port); };
}

asio::awaitable<std::expected<tcp::socket, boost::system::error_code>> tcp_connect(const tcp::endpoint& address) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [error] = co_await socket.async_connect(address, asio::as_tuple(asio::use_awaitable));
  if (error) co_return std::unexpected(error);
  co_return std::move(socket);
}

}  // namespace

RelayAddressCache::RelayAddressCache(RelayResolver resolver, MonotonicClock clock)
    : resolver_(std::move(resolver)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

void RelayAddressCache::set_resolver(RelayResolver resolver) { resolver_ = std::move(resolver); }

std::optional<tcp::endpoint> RelayAddressCache::fresh(const std::string& host, std::uint16_t port) const {
  if (!entry_ || entry_->host != host || entry_->port != port) return std::nullopt;
  if (clock_() - entry_->stored_at >= kRelayAddressFresh) return std::nullopt;
  return entry_->address;
}

asio::awaitable<std::expected<tcp::endpoint, std::string>> RelayAddressCache::resolve(std::string host,
                                                                                      std::uint16_t port) {
  switch (dns::classify_host_literal(host)) {
    case dns::HostLiteral::ipv4:
      co_return tcp::endpoint(asio::ip::make_address_v4(host), port);
    case dns::HostLiteral::ipv6:
      co_return std::unexpected(fmt::format("IPv6 address is not supported: {}", host));
    case dns::HostLiteral::none:
      break;
  }
  {
    auto cache = co_await cache_lock_.lock();
    if (auto hit = fresh(host, port)) co_return *hit;
  }
  auto lookup = co_await lookup_lock_.lock();
  {
    auto cache = co_await cache_lock_.lock();
    if (auto hit = fresh(host, port)) co_return *hit;
  }
  dns::ResolveResult found = co_await resolver_(host, port);
  if (!found) co_return std::unexpected(std::move(found).error());
  if (found->empty()) co_return std::unexpected(fmt::format("No IPv4 addresses for {}", host));
  const tcp::endpoint address = found->front();
  {
    auto cache = co_await cache_lock_.lock();
    entry_ = Entry{host, port, address, clock_()};
  }
  co_return address;
}

asio::awaitable<void> RelayAddressCache::clear() {
  auto cache = co_await cache_lock_.lock();
  entry_.reset();
}

asio::awaitable<bool> RelayAddressCache::has_entry() {
  auto cache = co_await cache_lock_.lock();
  co_return entry_.has_value();
}

RelayAddressService::RelayAddressService() : pool_(2), cache_(system_relay_resolver(pool_)) {}

RelayAddressService::~RelayAddressService() { pool_.join(); }

asio::awaitable<std::expected<tcp::endpoint, std::string>> resolve_relay_address(std::string host, std::uint16_t port) {
  if (RelayAddressService* service = ProcessInstance<RelayAddressService>::current()) {
    co_return co_await service->cache().resolve(std::move(host), port);
  }
  RelayAddressCache literals_only(
      [](std::string name, std::uint16_t) -> asio::awaitable<dns::ResolveResult> {
        co_return std::unexpected(fmt::format("No relay name look-up in this process: {}", name));
      });
  co_return co_await literals_only.resolve(std::move(host), port);
}

asio::awaitable<void> clear_relay_address_cache() {
  if (RelayAddressService* service = ProcessInstance<RelayAddressService>::current()) co_await service->cache().clear();
}

bool token_may_cross_plain_tcp(const tcp::endpoint& address) noexcept { return address.address().is_loopback(); }

asio::awaitable<std::expected<LaneStreamPtr, std::string>> connect_relay(RelayTarget target, LaneIdentity identity,
                                                                         std::optional<std::string> token) {
  auto address = co_await resolve_relay_address(target.host, target.port);
  if (!address) {
    co_await clear_relay_address_cache();
    co_return std::unexpected(std::move(address).error());
  }
  auto socket = co_await tcp_connect(*address);
  if (!socket) {
    co_await clear_relay_address_cache();
    co_return std::unexpected("Relay connection failed: " + socket.error().message());
  }
  tune_lane_socket(socket->native_handle(), identity.lane);
  LaneStreamPtr stream;
  if (target.tls) {
    auto secured = co_await start_tls_lane_stream(std::move(*socket), target.host);
    if (!secured) co_return std::unexpected(std::move(secured).error());
    stream = std::move(*secured);
  } else {
    stream = make_plain_lane_stream(std::move(*socket));
  }
  std::optional<std::string_view> token_part;
  if (token && !token->empty()) {
    if (target.tls || token_may_cross_plain_tcp(*address)) {
      token_part = *token;
    } else {
      log_line("relay", "the join token is left out of a lane hello sent without TLS to a remote relay");
    }
  }
  const std::string hello =
      format_lane_hello(identity.session, identity.device, identity.role, identity.lane, token_part);
  auto written =
      co_await stream->write_all(std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()));
  if (!written) {
    stream->close();
    co_return std::unexpected("Relay handshake failed: " + written.error());
  }
  co_return std::move(stream);
}

asio::awaitable<std::expected<LaneStreamPtr, std::string>> open_direct_lane(std::string host, std::uint16_t port,
                                                                            LaneIdentity identity) {
  if (!check_lane_name(identity.lane)) co_return std::unexpected(std::string("Invalid P2P transport lane"));
  auto address = co_await resolve_relay_address(std::move(host), port);
  if (!address) co_return std::unexpected(std::move(address).error());
  auto socket = co_await tcp_connect(*address);
  if (!socket) co_return std::unexpected("Direct connection failed: " + socket.error().message());
  const std::string hello = format_lane_hello(identity.session, identity.device, identity.role, identity.lane);
  const int fd = socket->native_handle();
  LaneStreamPtr stream = make_plain_lane_stream(std::move(*socket));
  auto written =
      co_await stream->write_all(std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()));
  if (!written) {
    stream->close();
    co_return std::unexpected("P2P handshake failed: " + written.error());
  }
  tune_lane_socket(fd, identity.lane);
  co_return std::move(stream);
}

asio::awaitable<std::expected<OpenedLane, std::string>> open_control_lane(std::string host, std::uint16_t port,
                                                                          std::string session, std::string device,
                                                                          std::string role) {
  // Named, not temporary: GCC 12 mishandles temporaries that live across a co_await.
  LaneIdentity identity{std::move(session), std::move(device), std::move(role), "control"};
  auto stream = co_await open_direct_lane(std::move(host), port, std::move(identity));
  if (!stream) co_return std::unexpected(std::move(stream).error());
  co_return OpenedLane{std::move(*stream), {}};
}

asio::awaitable<std::expected<std::string, std::string>> read_relay_line(LaneByteSource& stream,
                                                                         std::vector<std::uint8_t>& pending) {
  for (;;) {
    for (;;) {
      const auto newline = std::find(pending.begin(), pending.end(), std::uint8_t{'\n'});
      if (newline == pending.end()) break;
      const std::string raw(pending.begin(), newline + 1);
      pending.erase(pending.begin(), newline + 1);
      std::string line(core::trim_white_space(lossy_utf8(raw)));
      if (!line.empty()) co_return line;
    }
    std::array<std::uint8_t, kRelayLineReadBlock> block{};
    auto got = co_await stream.read_some(block);
    if (!got) co_return std::unexpected("Could not read the relay handshake: " + got.error().message());
    if (*got == 0) co_return std::unexpected(std::string("The bridge closed the connection"));
    pending.insert(pending.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(*got));
    if (pending.size() > kMaxRelayPending) co_return std::unexpected(std::string("The relay response is too long"));
  }
}

std::expected<void, std::string> check_relay_reply(std::string_view line) {
  if (line.size() >= 4 && line.starts_with("ERR ")) return std::unexpected(std::string(line));
  if (line.starts_with("OK")) return {};
  return std::unexpected(fmt::format("Unexpected relay response: {}", line));
}

asio::awaitable<std::expected<OpenedLane, std::string>> await_relay_pairing(LaneStreamPtr stream, LaneLimits limits) {
  std::vector<std::uint8_t> pending;
  asio::steady_timer timer(co_await asio::this_coro::executor, limits.pairing_timeout);
  auto raced = co_await (read_relay_line(*stream, pending) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  std::expected<void, std::string> outcome;
  if (raced.index() == 1) {
    outcome = std::unexpected(std::string("Waiting for the second peer on the relay timed out"));
  } else {
    auto& line = std::get<0>(raced);
    if (!line)
      outcome = std::unexpected(std::move(line).error());
    else
      outcome = check_relay_reply(*line);
  }
  if (!outcome) {
    stream->close();
    co_return std::unexpected(std::move(outcome).error());
  }
  co_return OpenedLane{std::move(stream), std::move(pending)};
}

asio::awaitable<std::expected<std::string, std::string>> read_p2p_handshake(tcp::socket& stream) {
  std::string line;
  line.reserve(256);
  for (;;) {
    char byte = 0;
    auto [error, count] = co_await stream.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::eof || (!error && count == 0))
      co_return std::unexpected(std::string("Could not read the P2P handshake: early eof"));
    if (error) co_return std::unexpected("Could not read the P2P handshake: " + error.message());
    if (byte == '\n') break;
    if (line.size() >= kMaxP2pHello) co_return std::unexpected(std::string("The P2P handshake is too long"));
    line.push_back(byte);
  }
  if (!core::is_valid_utf8(line)) co_return std::unexpected(std::string("The P2P handshake is not UTF-8"));
  co_return line;
}

}  // namespace kavlud::transport
