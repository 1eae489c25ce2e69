#pragma once
// How long a TCP connect to each offered relay node takes, measured before
// every heartbeat and sent to the service. Never fails: an unreachable relay
// is a measurement without a value.

#include "common/async_mutex.hpp"
#include "common/process_instance.hpp"
#include "common/runtime.hpp"
#include "dns/resolve_host.hpp"
#include "records/records.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kavlud::relay_probe {

struct RelayProbeTimings {
  // Bound of one connect attempt.
  std::chrono::milliseconds connect_timeout{800};
  // How long a measurement is reused: when every relay answered, and when
  // some did not.
  std::chrono::milliseconds answered_ttl{std::chrono::seconds(300)};
  std::chrono::milliseconds unanswered_ttl{std::chrono::seconds(30)};
};

inline constexpr int kRelayProbeAttempts = 3;

// What the probe needs from outside, injectable for tests.
struct RelayProbeDeps {
  // Resolves a relay host; the probe connects to the first address only.
  std::function<boost::asio::awaitable<dns::ResolveResult>(std::string host, std::uint16_t port)> resolve;
  // Opens a plain TCP connection and closes it at once without sending
  // anything; true when it was established. Must end promptly when its
  // coroutine is cancelled (the time-out does that).
  std::function<boost::asio::awaitable<bool>(boost::asio::ip::tcp::endpoint)> connect;
  // The monotonic clock the connect times are taken on.
  std::function<std::chrono::steady_clock::time_point()> now;
  RelayProbeTimings timings;
};

// The product's dependencies: resolve_host on `runtime`, a real TCP connect,
// steady_clock.
[[nodiscard]] RelayProbeDeps default_relay_probe_deps(Runtime& runtime);

// The cache key of a candidate list: "id=host:port" per candidate, joined by
// "|".
[[nodiscard]] std::string relay_candidates_cache_key(const std::vector<records::RelayCandidate>& candidates);

// The reported value of a probe's samples: the one at index n/2 after
// sorting, in whole milliseconds clamped into 1..60000; nothing without
// samples.
[[nodiscard]] std::optional<std::uint32_t> relay_rtt_from_samples(std::vector<std::chrono::nanoseconds> samples);

// Three sequential connect attempts to the candidate's first address; no TLS
// even for a TLS relay. Never fails.
[[nodiscard]] boost::asio::awaitable<records::RelayRttMeasurement> probe_relay_candidate(
    records::RelayCandidate candidate, RelayProbeDeps deps);

// The last measurement of a candidate list, and the lock that lets one
// measurement run at a time. The process's one is held by a
// ProcessInstance<RelayProbeCache> that the program's start-up context owns
// and that must outlive the runtime measuring on it; tests make their own.
class RelayProbeCache {
 public:
  // All candidates probed in parallel, results sorted by relay id; a list
  // measured recently is answered from the cache, an empty list gives an
  // empty result without touching it. The caller must hold no other lock.
  // Dropping the wait leaves the cache as it was; probes already started run
  // to their end and their results are dropped.
  [[nodiscard]] boost::asio::awaitable<std::vector<records::RelayRttMeasurement>> measure(
      std::vector<records::RelayCandidate> candidates, RelayProbeDeps deps);

 private:
  struct Entry {
    std::string key;
    std::vector<records::RelayRttMeasurement> measurements;
    std::chrono::steady_clock::time_point measured_at;
    std::chrono::steady_clock::duration time_to_live;
  };

  AsyncMutex mutex_;
  std::optional<Entry> entry_;  // guarded by mutex_
};

// The product's entry points, with the product's dependencies. Measuring
// uses the process's cache; without one every list is measured afresh.
[[nodiscard]] boost::asio::awaitable<records::RelayRttMeasurement> probe_relay_candidate(
    Runtime& runtime, records::RelayCandidate candidate);
[[nodiscard]] boost::asio::awaitable<std::vector<records::RelayRttMeasurement>> measure_relay_candidates(
    Runtime& runtime, std::vector<records::RelayCandidate> candidates);

}  // namespace kavlud::relay_probe
