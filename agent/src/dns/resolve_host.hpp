#pragma once
// The resolver of the agent's own TCP connections (signaling, relay lanes,
// the host's relay start, the relay probe). IPv4 only: an IPv6 literal is
// refused and IPv6 answers of a look-up are dropped.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kavlud {
class Runtime;
}

namespace kavlud::dns {

// IPv4 socket addresses in the order the system returned them, never empty;
// or one of the resolver's error texts.
using ResolveResult = std::expected<std::vector<boost::asio::ip::tcp::endpoint>, std::string>;

// One blocking call of the operating system's resolver for stream sockets of
// any address family: its addresses, or the system's description of its
// error.
using SystemLookup = std::function<ResolveResult(const std::string& host, std::uint16_t port)>;

// Runs a blocking job off the runtime's threads and resumes the caller with
// its result. A job that does not complete surfaces as an exception.
using BlockingRunner = std::function<boost::asio::awaitable<ResolveResult>(std::function<ResolveResult()> job)>;

struct ResolverTimings {
  // Pause before the second and the third look-up.
  std::chrono::milliseconds retry_pause{500};
};

inline constexpr int kResolveAttempts = 3;

// The host as an IP address literal: an IPv4 one in strict dotted decimal
// (no leading zeros), or an IPv6 one without brackets or zone.
enum class HostLiteral { none, ipv4, ipv6 };
[[nodiscard]] HostLiteral classify_host_literal(std::string_view host);

// The process's getaddrinfo, both families, stream sockets. Blocking.
[[nodiscard]] ResolveResult system_lookup(const std::string& host, std::uint16_t port);

// One look-up under the process-wide look-up lock, keeping the IPv4 answers.
// Blocking: runs only as a job of the blocking pool.
[[nodiscard]] ResolveResult lookup_ipv4_addresses(const std::string& host, std::uint16_t port,
                                                  const SystemLookup& lookup);

// The lock that keeps at most one system look-up running in the process.
std::mutex& name_lookup_lock();

class NameResolver {
 public:
  NameResolver(SystemLookup lookup, BlockingRunner run_blocking, ResolverTimings timings = {});

  // Literal check, then up to three look-ups with pauses between them; the
  // error of the third attempt is the result. Suspends; never blocks a thread
  // of the runtime. Dropping the wait stops further attempts.
  [[nodiscard]] boost::asio::awaitable<ResolveResult> resolve(std::string host, std::uint16_t port) const;

 private:
  SystemLookup lookup_;
  BlockingRunner run_blocking_;
  ResolverTimings timings_;
};

// Resolves through the system resolver, with the look-ups on the blocking
// pool of `runtime`.
[[nodiscard]] boost::asio::awaitable<ResolveResult> resolve_host(Runtime& runtime, std::string host,
                                                                 std::uint16_t port);

}  // namespace kavlud::dns
