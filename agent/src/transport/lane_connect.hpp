#pragma once
// Opening a lane: the relay address cache, the relay connect with optional
// TLS, the direct connect, the connecting side's reply reader and the
// accepting side's hello reader.

#include "dns/resolve_host.hpp"
#include "transport/lane_limits.hpp"
#include "transport/lane_stream.hpp"

#include "common/async_mutex.hpp"
#include "common/process_instance.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavlud::transport {

inline constexpr std::size_t kRelayLineReadBlock = 1'024;
inline constexpr std::size_t kMaxRelayPending = 4'096;
inline constexpr std::size_t kMaxP2pHello = 4'096;
inline constexpr std::chrono::seconds kRelayAddressFresh{120};

// The name look-up a cache uses: IPv4 addresses of a host, or an error text.
using RelayResolver = std::function<boost::asio::awaitable<dns::ResolveResult>(std::string host, std::uint16_t port)>;
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// One entry: a lane that connects while the entry is fresh uses it; the 13
// lanes of a session that connect together resolve once (the look-up lock).
class RelayAddressCache {
 public:
  explicit RelayAddressCache(RelayResolver resolver, MonotonicClock clock = {});

  [[nodiscard]] boost::asio::awaitable<std::expected<boost::asio::ip::tcp::endpoint, std::string>> resolve(
      std::string host, std::uint16_t port);
  boost::asio::awaitable<void> clear();
  void set_resolver(RelayResolver resolver);
  // Whether an entry is stored (tests).
  [[nodiscard]] boost::asio::awaitable<bool> has_entry();

 private:
  struct Entry {
    std::string host;
    std::uint16_t port = 0;
    boost::asio::ip::tcp::endpoint address;
    std::chrono::steady_clock::time_point stored_at;
  };
  [[nodiscard]] std::optional<boost::asio::ip::tcp::endpoint> fresh(const std::string& host, std::uint16_t port) const;

  RelayResolver resolver_;
  MonotonicClock clock_;
  AsyncMutex lookup_lock_;  // taken before cache_lock_, never the reverse
  AsyncMutex cache_lock_;
  std::optional<Entry> entry_;
};

// The process's relay address cache with the threads its system look-ups
// (three attempts 500 ms apart) run on. The process's one is held by a
// ProcessInstance<RelayAddressService> that the program's start-up context
// owns; tests that resolve relay names create one. Destroying it waits for
// look-ups running on its threads.
class RelayAddressService {
 public:
  RelayAddressService();
  RelayAddressService(const RelayAddressService&) = delete;
  RelayAddressService& operator=(const RelayAddressService&) = delete;
  ~RelayAddressService();

  [[nodiscard]] RelayAddressCache& cache() noexcept { return cache_; }

 private:
  boost::asio::thread_pool pool_;
  RelayAddressCache cache_;
};

// Through the process's cache. Without a RelayAddressService, IPv4 literals
// still resolve and names fail: nothing looks them up.
[[nodiscard]] boost::asio::awaitable<std::expected<boost::asio::ip::tcp::endpoint, std::string>> resolve_relay_address(
    std::string host, std::uint16_t port);
// Empties the process's cache; does nothing without one.
boost::asio::awaitable<void> clear_relay_address_cache();

// Whether a join token may go out on a plain (non-TLS) connection to
// `address`: only towards this machine's loopback.
[[nodiscard]] bool token_may_cross_plain_tcp(const boost::asio::ip::tcp::endpoint& address) noexcept;

struct RelayTarget {
  std::string host;
  std::uint16_t port = 0;
  bool tls = false;
};

struct LaneIdentity {
  std::string session;
  std::string device;
  std::string role;
  std::string lane;
};

// Resolve, connect, socket options, TLS when asked, hello line (with
// " token=" when a non-empty token is given). The answer is read by
// await_relay_pairing. A token is never written in the clear to a host other
// than loopback: without TLS it is left out of the hello.
[[nodiscard]] boost::asio::awaitable<std::expected<LaneStreamPtr, std::string>> connect_relay(
    RelayTarget target, LaneIdentity identity, std::optional<std::string> token);

// The viewer's direct connect to the host's LAN listener; no token.
[[nodiscard]] boost::asio::awaitable<std::expected<LaneStreamPtr, std::string>> open_direct_lane(std::string host,
                                                                                                 std::uint16_t port,
                                                                                                 LaneIdentity identity);

// open_direct_lane with the lane "control", with empty pending bytes.
[[nodiscard]] boost::asio::awaitable<std::expected<OpenedLane, std::string>> open_control_lane(
    std::string host, std::uint16_t port, std::string session, std::string device, std::string role);

// One non-empty reply line, trimmed; bytes after it stay in `pending`.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> read_relay_line(
    LaneByteSource& stream, std::vector<std::uint8_t>& pending);

// Reads the answer ("OK", "ERR ...") within `limits.pairing_timeout`. On
// failure the stream is closed. The limits are taken by value: the coroutine
// may start after the caller's temporaries are gone.
[[nodiscard]] boost::asio::awaitable<std::expected<OpenedLane, std::string>> await_relay_pairing(
    LaneStreamPtr stream, LaneLimits limits = {});

// The accepting side: one byte at a time up to "\n" (not kept), at most
// 4,096 bytes, valid UTF-8, nothing trimmed.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> read_p2p_handshake(
    boost::asio::ip::tcp::socket& stream);

// The result of a reply line, without I/O (also used by the relay host task).
[[nodiscard]] std::expected<void, std::string> check_relay_reply(std::string_view line);

}  // namespace kavlud::transport
