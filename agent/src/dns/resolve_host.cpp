#include "dns/resolve_host.hpp"

#include "common/runtime.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cstring>
#include <exception>
#include <utility>

namespace kavlud::dns {
namespace {

namespace asio = boost::asio;
using boost::asio::ip::tcp;

bool is_strict_ipv4(std::string_view host) {
  int parts = 0;
  std::size_t pos = 0;
  while (true) {
    std::size_t digits = 0;
    unsigned value = 0;
    while (pos + digits < host.size() && host[pos + digits] >= '0' && host[pos + digits] <= '9') {
      value = value * 10 + static_cast<unsigned>(host[pos + digits] - '0');
      ++digits;
      if (digits > 3) return false;
    }
    if (digits == 0 || value > 255) return false;
    if (digits > 1 && host[pos] == '0') return false;
    pos += digits;
    ++parts;
    if (parts == 4) return pos == host.size();
    if (pos >= host.size() || host[pos] != '.') return false;
    ++pos;
  }
}

bool is_ipv6_literal(std::string_view host) {
  if (host.empty() || host.find('\0') != std::string_view::npos) return false;
  const std::string text(host);
  in6_addr address{};
  return ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

}  // namespace

HostLiteral classify_host_literal(std::string_view host) {
  if (is_strict_ipv4(host)) return HostLiteral::ipv4;
  if (is_ipv6_literal(host)) return HostLiteral::ipv6;
  return HostLiteral::none;
}

ResolveResult system_lookup(const std::string& host, std::uint16_t port) {
  if (host.find('\0') != std::string::npos) {
    return std::unexpected(std::string("host name contains a zero byte"));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) {
      const int err = errno;
      return std::unexpected(fmt::format("{} (os error {})", std::strerror(err), err));
    }
    return std::unexpected(std::string(::gai_strerror(rc)));
  }
  std::vector<tcp::endpoint> endpoints;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in sin{};
      std::memcpy(&sin, ai->ai_addr, sizeof sin);
      endpoints.emplace_back(asio::ip::address_v4(ntohl(sin.sin_addr.s_addr)), port);
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      sockaddr_in6 sin6{};
      std::memcpy(&sin6, ai->ai_addr, sizeof sin6);
      asio::ip::address_v6::bytes_type bytes{};
      std::memcpy(bytes.data(), &sin6.sin6_addr, bytes.size());
      endpoints.emplace_back(asio::ip::address_v6(bytes, sin6.sin6_scope_id), port);
    }
  }
  ::freeaddrinfo(list);
  return endpoints;
}

std::mutex& name_lookup_lock() {
  // Never destroyed: a look-up may still run on a worker at exit.
  static auto* lock = new std::mutex();
  return *lock;
}

ResolveResult lookup_ipv4_addresses(const std::string& host, std::uint16_t port, const SystemLookup& lookup) {
  const std::lock_guard guard(name_lookup_lock());
  ResolveResult answer = lookup(host, port);
  if (!answer) return std::unexpected(fmt::format("DNS lookup failed for {}: {}", host, answer.error()));
  std::vector<tcp::endpoint> kept;
  for (const tcp::endpoint& endpoint : *answer) {
    if (endpoint.address().is_v4()) kept.emplace_back(endpoint.address(), port);
  }
  if (kept.empty()) return std::unexpected(fmt::format("No IPv4 addresses for {}", host));
  return kept;
}

NameResolver::NameResolver(SystemLookup lookup, BlockingRunner run_blocking, ResolverTimings timings)
    : lookup_(std::move(lookup)), run_blocking_(std::move(run_blocking)), timings_(timings) {}

asio::awaitable<ResolveResult> NameResolver::resolve(std::string host, std::uint16_t port) const {
  switch (classify_host_literal(host)) {
    case HostLiteral::ipv6:
      co_return std::unexpected(fmt::format("IPv6 address is not supported: {}", host));
    case HostLiteral::ipv4:
      co_return std::vector<tcp::endpoint>{tcp::endpoint(asio::ip::make_address_v4(host), port)};
    case HostLiteral::none:
      break;
  }
  // Copies, so that a job still running after the caller gave up owns all it
  // touches.
  const SystemLookup lookup = lookup_;
  const BlockingRunner run_blocking = run_blocking_;
  const ResolverTimings timings = timings_;
  std::string last_error;
  for (int attempt = 1; attempt <= kResolveAttempts; ++attempt) {
    if (attempt > 1) {
      const auto executor = co_await asio::this_coro::executor;
      asio::steady_timer pause(executor, timings.retry_pause);
      co_await pause.async_wait(asio::use_awaitable);
    }
    try {
      // Named, not temporary: GCC 12 mishandles temporaries that live across
      // a co_await.
      std::function<ResolveResult()> job = [lookup, host, port] { return lookup_ipv4_addresses(host, port, lookup); };
      asio::awaitable<ResolveResult> waiting = run_blocking(std::move(job));
      ResolveResult result = co_await std::move(waiting);
      if (result) co_return result;
      last_error = std::move(result).error();
    } catch (...) {
      // The job threw, or the runtime dropped it while stopping.
      last_error = fmt::format("DNS lookup task failed: {}", describe_exception(std::current_exception()));
    }
  }
  co_return std::unexpected(std::move(last_error));
}

asio::awaitable<ResolveResult> resolve_host(Runtime& runtime, std::string host, std::uint16_t port) {
  const NameResolver resolver(&system_lookup, [&runtime](std::function<ResolveResult()> job) {
    return runtime.run_blocking(std::move(job));
  });
  asio::awaitable<ResolveResult> resolving = resolver.resolve(std::move(host), port);
  ResolveResult result = co_await std::move(resolving);
  co_return result;
}

}  // namespace kavlud::dns
