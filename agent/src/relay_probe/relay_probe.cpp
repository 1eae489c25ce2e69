#include "relay_probe/relay_probe.hpp"

#include "common/channel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <utility>
#include <variant>

namespace kavlud::relay_probe {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<bool> tcp_connect_and_close(tcp::endpoint address) {
  const auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  auto connecting = socket.async_connect(address, asio::as_tuple(asio::use_awaitable));
  const auto [ec] = co_await std::move(connecting);
  if (ec) co_return false;
  // Nothing is sent: the relay only sees a connection that opens and closes.
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  co_return true;
}

// One connect bounded by the time-out; true when it was established in time.
asio::awaitable<bool> connect_within(const RelayProbeDeps& deps, const tcp::endpoint& address) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, deps.timings.connect_timeout);
  try {
    // Named operands: GCC 12 mishandles temporaries that live across a
    // co_await. The loser of the race is cancelled and abandoned.
    asio::awaitable<bool> connecting = deps.connect(address);
    asio::awaitable<void> expiring = timer.async_wait(asio::use_awaitable);
    auto race = std::move(connecting) || std::move(expiring);
    const std::variant<bool, std::monostate> outcome = co_await std::move(race);
    co_return outcome.index() == 0 && std::get<0>(outcome);
  } catch (const std::exception&) {
    co_return false;
  }
}

// What one probe task hands back: its candidate's position and its result,
// or nothing when the task ended abnormally.
struct ProbeReport {
  std::size_t index;
  std::optional<records::RelayRttMeasurement> measurement;
};

}  // namespace

RelayProbeDeps default_relay_probe_deps(Runtime& runtime) {
  return RelayProbeDeps{
      .resolve = [&runtime](std::string host,
                            std::uint16_t port) { return dns::resolve_host(runtime, std::move(host), port); },
      .connect = &tcp_connect_and_close,
      .now = [] { return std::chrono::steady_clock::now(); },
      .timings = {},
  };
}

std::string relay_candidates_cache_key(const std::vector<records::RelayCandidate>& candidates) {
  std::string key;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i > 0) key += '|';
    const records::RelayCandidate& c = candidates[i];
    key.append(c.id).append("=").append(c.tcp_host).append(":").append(std::to_string(c.tcp_port));
  }
  return key;
}

std::optional<std::uint32_t> relay_rtt_from_samples(std::vector<std::chrono::nanoseconds> samples) {
  if (samples.empty()) return std::nullopt;
  std::sort(samples.begin(), samples.end());
  const std::chrono::nanoseconds chosen = samples[samples.size() / 2];
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(chosen).count();
  return static_cast<std::uint32_t>(std::clamp<std::chrono::milliseconds::rep>(ms, 1, 60'000));
}

asio::awaitable<records::RelayRttMeasurement> probe_relay_candidate(records::RelayCandidate candidate,
                                                                    RelayProbeDeps deps) {
  records::RelayRttMeasurement result{.relay_node_id = candidate.id, .rtt_ms = std::nullopt};
  // tcp_tls is deliberately ignored: a plain connect measures a TLS relay too.
  asio::awaitable<dns::ResolveResult> resolving = deps.resolve(candidate.tcp_host, candidate.tcp_port);
  const dns::ResolveResult addresses = co_await std::move(resolving);
  if (!addresses || addresses->empty()) co_return result;
  const tcp::endpoint address = addresses->front();

  std::vector<std::chrono::nanoseconds> samples;
  for (int attempt = 0; attempt < kRelayProbeAttempts; ++attempt) {
    const auto start = deps.now();
    asio::awaitable<bool> connecting = connect_within(deps, address);
    const bool connected = co_await std::move(connecting);
    if (!connected) continue;
    const auto elapsed = std::max(deps.now() - start, std::chrono::steady_clock::duration::zero());
    samples.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
  }
  result.rtt_ms = relay_rtt_from_samples(std::move(samples));
  co_return result;
}

asio::awaitable<std::vector<records::RelayRttMeasurement>> RelayProbeCache::measure(
    std::vector<records::RelayCandidate> candidates, RelayProbeDeps deps) {
  if (candidates.empty()) co_return std::vector<records::RelayRttMeasurement>{};
  std::string key = relay_candidates_cache_key(candidates);

  asio::awaitable<AsyncMutex::Guard> locking = mutex_.lock();
  const AsyncMutex::Guard guard = co_await std::move(locking);
  if (entry_ && entry_->key == key) {
    const auto age = std::max(deps.now() - entry_->measured_at, std::chrono::steady_clock::duration::zero());
    if (age < entry_->time_to_live) co_return entry_->measurements;
  }

  // One task per candidate, all started now. Each reports to a channel with
  // room for every report, so a task never waits on the measurement; when the
  // caller gives up, the tasks run on and their reports are dropped.
  const auto executor = co_await asio::this_coro::executor;
  const std::size_t count = candidates.size();
  auto [reports_tx, reports] = make_channel<ProbeReport>(count);
  for (std::size_t i = 0; i < count; ++i) {
    asio::co_spawn(
        asio::make_strand(executor), probe_relay_candidate(candidates[i], deps),
        [tx = reports_tx, i](const std::exception_ptr& error, records::RelayRttMeasurement measurement) mutable {
          std::optional<records::RelayRttMeasurement> report;
          if (!error) report = std::move(measurement);
          (void)tx.try_send(ProbeReport{i, std::move(report)});
        });
  }
  // Only the tasks hold senders now: should one vanish without reporting,
  // the channel still closes once the others are done.
  reports_tx = Sender<ProbeReport>();
  std::vector<std::optional<records::RelayRttMeasurement>> by_candidate(count);
  for (std::size_t received = 0; received < count; ++received) {
    asio::awaitable<std::optional<ProbeReport>> receiving = reports.receive();
    std::optional<ProbeReport> report = co_await std::move(receiving);
    if (!report) break;
    by_candidate[report->index] = std::move(report->measurement);
  }

  // In list order; a task that ended abnormally leaves its candidate out.
  std::vector<records::RelayRttMeasurement> results;
  results.reserve(count);
  for (auto& report : by_candidate) {
    if (report) results.push_back(std::move(*report));
  }
  std::stable_sort(results.begin(), results.end(),
                   [](const records::RelayRttMeasurement& a, const records::RelayRttMeasurement& b) {
                     return a.relay_node_id < b.relay_node_id;
                   });
  const bool all_answered = std::all_of(results.begin(), results.end(),
                                        [](const records::RelayRttMeasurement& m) { return m.rtt_ms.has_value(); });
  entry_ = Entry{
      .key = std::move(key),
      .measurements = results,
      .measured_at = deps.now(),
      .time_to_live = all_answered ? deps.timings.answered_ttl : deps.timings.unanswered_ttl,
  };
  co_return results;
}

asio::awaitable<records::RelayRttMeasurement> probe_relay_candidate(Runtime& runtime,
                                                                    records::RelayCandidate candidate) {
  return probe_relay_candidate(std::move(candidate), default_relay_probe_deps(runtime));
}

asio::awaitable<std::vector<records::RelayRttMeasurement>> measure_relay_candidates(
    Runtime& runtime, std::vector<records::RelayCandidate> candidates) {
  if (RelayProbeCache* cache = ProcessInstance<RelayProbeCache>::current()) {
    co_return co_await cache->measure(std::move(candidates), default_relay_probe_deps(runtime));
  }
  RelayProbeCache once;
  co_return co_await once.measure(std::move(candidates), default_relay_probe_deps(runtime));
}

}  // namespace kavlud::relay_probe
