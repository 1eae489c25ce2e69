#include "relay_probe/relay_probe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <deque>
#include <map>
#include <stdexcept>

namespace kavlud::relay_probe {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;

records::RelayCandidate candidate(std::string id, std::string host, std::uint16_t port, bool tls = false) {
  records::RelayCandidate c;
  c.id = std::move(id);
  c.name = "relay";
  c.region = "eu";
  c.tcp_host = std::move(host);
  c.tcp_port = port;
  c.tcp_tls = tls;
  return c;
}

TEST(RelayRttFromSamples, MedianInWholeMillisecondsClamped) {
  const struct {
    std::vector<nanoseconds> samples;
    std::optional<std::uint32_t> want;
  } cases[] = {
      {{}, std::nullopt},
      {{5ms}, 5},
      {{5ms, 7ms}, 7},
      {{7ms, 5ms}, 7},
      {{12ms, 9ms, 30ms}, 12},
      {{0ns}, 1},
      {{400us}, 1},
      {{1999us}, 1},
      {{2s + 999999ns}, 2000},
      {{60s}, 60000},
      {{61s, 90s, 2min}, 60000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relay_rtt_from_samples(c.samples), c.want) << c.samples.size();
  }
}

TEST(RelayCandidatesCacheKey, JoinsIdHostAndPortInListOrder) {
  EXPECT_EQ(relay_candidates_cache_key({}), "");
  EXPECT_EQ(relay_candidates_cache_key({candidate("r1", "relay.test", 8093)}), "r1=relay.test:8093");
  EXPECT_EQ(relay_candidates_cache_key({candidate("b", "h2", 443, true), candidate("a", "10.0.0.1", 7)}),
            "b=h2:443|a=10.0.0.1:7");
}

// One scripted connect attempt: how long it takes on the fake clock and how
// it ends. `hang` never completes on its own, so only the time-out ends it.
struct Step {
  enum Kind { ok, refused, hang } kind;
  milliseconds takes{0};
};

// Drives probes on one io_context with a fake clock, a scripted resolver and
// scripted connects keyed by port.
class ProbeFixture : public ::testing::Test {
 protected:
  RelayProbeDeps deps() {
    return RelayProbeDeps{
        .resolve = [this](std::string host, std::uint16_t port) { return fake_resolve(this, std::move(host), port); },
        .connect = [this](tcp::endpoint address) { return fake_connect(this, address); },
        .now = [this] { return steady_clock::time_point(nanoseconds(clock_ns_)); },
        .timings = {.connect_timeout = 20ms, .answered_ttl = 300s, .unanswered_ttl = 30s},
    };
  }

  static asio::awaitable<dns::ResolveResult> fake_resolve(ProbeFixture* self, std::string host, std::uint16_t port) {
    ++self->resolves_;
    if (host == "throws.test") throw std::runtime_error("resolver broke");
    if (host == "unknown.test") co_return std::unexpected(std::string("DNS lookup failed for unknown.test: no"));
    if (host == "empty.test") co_return std::vector<tcp::endpoint>{};
    if (host == "multi.test") {
      co_return std::vector{tcp::endpoint(asio::ip::make_address_v4("192.0.2.1"), port),
                            tcp::endpoint(asio::ip::make_address_v4("192.0.2.2"), port)};
    }
    co_return std::vector{tcp::endpoint(asio::ip::make_address_v4(host), port)};
  }

  static asio::awaitable<bool> fake_connect(ProbeFixture* self, tcp::endpoint address) {
    self->connected_to_.push_back(address);
    ++self->in_flight_;
    self->most_in_flight_ = std::max(self->most_in_flight_, self->in_flight_);
    auto& script = self->script_[address.port()];
    const Step step = script.empty() ? Step{Step::ok, 1ms} : script.front();
    if (!script.empty()) script.pop_front();
    const auto executor = co_await asio::this_coro::executor;
    // A real pause lets probes of other candidates start meanwhile.
    asio::steady_timer pause(executor, step.kind == Step::hang ? 1h : 1ms);
    try {
      auto waiting = pause.async_wait(asio::use_awaitable);
      co_await std::move(waiting);
    } catch (...) {
      --self->in_flight_;
      throw;
    }
    --self->in_flight_;
    self->clock_ns_ += nanoseconds(step.takes).count();
    co_return step.kind == Step::ok;
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    auto future = asio::co_spawn(ctx_, std::move(task), asio::use_future);
    ctx_.restart();
    ctx_.run();
    return future.get();
  }

  void advance(steady_clock::duration d) { clock_ns_ += std::chrono::duration_cast<nanoseconds>(d).count(); }

  asio::io_context ctx_;
  std::int64_t clock_ns_ = 1'000'000'000;
  std::map<std::uint16_t, std::deque<Step>> script_;
  std::vector<tcp::endpoint> connected_to_;
  int resolves_ = 0;
  int in_flight_ = 0;
  int most_in_flight_ = 0;
};

TEST_F(ProbeFixture, TimedOutAttemptIsLeftOutOfTheSamples) {
  script_[1] = {{Step::ok, 5ms}, {Step::hang}, {Step::ok, 7ms}};
  const auto m = run(probe_relay_candidate(candidate("r1", "192.0.2.9", 1), deps()));
  EXPECT_EQ(m.relay_node_id, "r1");
  EXPECT_EQ(m.rtt_ms, 7u);
  EXPECT_EQ(connected_to_.size(), 3u);
}

TEST_F(ProbeFixture, ThreeAttemptsEvenAfterSuccessAndTheMedianIsReported) {
  script_[2] = {{Step::ok, 12ms}, {Step::ok, 9ms}, {Step::ok, 30ms}};
  const auto m = run(probe_relay_candidate(candidate("r", "192.0.2.9", 2), deps()));
  EXPECT_EQ(m.rtt_ms, 12u);
  EXPECT_EQ(connected_to_.size(), 3u);
}

TEST_F(ProbeFixture, SubMillisecondConnectIsReportedAsOne) {
  script_[3] = {{Step::ok, 0ms}, {Step::ok, 0ms}, {Step::ok, 0ms}};
  EXPECT_EQ(run(probe_relay_candidate(candidate("r", "192.0.2.9", 3), deps())).rtt_ms, 1u);
}

TEST_F(ProbeFixture, NoAnswerGivesNoValue) {
  script_[4] = {{Step::refused}, {Step::hang}, {Step::refused}};
  EXPECT_EQ(run(probe_relay_candidate(candidate("r", "192.0.2.9", 4), deps())).rtt_ms, std::nullopt);
}

TEST_F(ProbeFixture, UnresolvedHostGivesNoValueWithoutConnecting) {
  for (const char* host : {"unknown.test", "empty.test"}) {
    const auto m = run(probe_relay_candidate(candidate("gone", host, 5), deps()));
    EXPECT_EQ(m.relay_node_id, "gone");
    EXPECT_EQ(m.rtt_ms, std::nullopt);
  }
  EXPECT_TRUE(connected_to_.empty());
}

TEST_F(ProbeFixture, OnlyTheFirstAddressIsProbedAndTlsMakesNoDifference) {
  const auto m = run(probe_relay_candidate(candidate("r", "multi.test", 6, true), deps()));
  EXPECT_TRUE(m.rtt_ms.has_value());
  EXPECT_THAT(connected_to_, ::testing::Each(tcp::endpoint(asio::ip::make_address_v4("192.0.2.1"), 6)));
  EXPECT_EQ(connected_to_.size(), 3u);
}

TEST_F(ProbeFixture, MeasurementIsSortedByIdAndProbesRunTogether) {
  RelayProbeCache cache;
  const auto got = run(cache.measure({candidate("relay-b", "192.0.2.1", 11), candidate("relay-a2", "192.0.2.2", 12),
                                      candidate("relay-a", "192.0.2.3", 13), candidate("Relay-z", "192.0.2.4", 14)},
                                     deps()));
  std::vector<std::string> ids;
  for (const auto& m : got) ids.push_back(m.relay_node_id);
  EXPECT_THAT(ids, ::testing::ElementsAre("Relay-z", "relay-a", "relay-a2", "relay-b"));
  EXPECT_EQ(most_in_flight_, 4);
}

TEST_F(ProbeFixture, AnsweredListIsReusedForItsTimeToLive) {
  RelayProbeCache cache;
  const std::vector list{candidate("a", "192.0.2.1", 21), candidate("b", "192.0.2.2", 22)};
  const auto first = run(cache.measure(list, deps()));
  ASSERT_EQ(first.size(), 2u);
  const std::size_t connects = connected_to_.size();
  EXPECT_EQ(connects, 6u);

  advance(299s);
  EXPECT_EQ(run(cache.measure(list, deps())).size(), 2u);
  EXPECT_EQ(connected_to_.size(), connects) << "served from the cache";

  advance(1s);
  (void)run(cache.measure(list, deps()));
  EXPECT_EQ(connected_to_.size(), 2 * connects) << "expired after 300 s";
}

TEST_F(ProbeFixture, AnotherOrderOrPortIsAnotherList) {
  RelayProbeCache cache;
  (void)run(cache.measure({candidate("a", "192.0.2.1", 31), candidate("b", "192.0.2.2", 32)}, deps()));
  EXPECT_EQ(connected_to_.size(), 6u);
  (void)run(cache.measure({candidate("b", "192.0.2.2", 32), candidate("a", "192.0.2.1", 31)}, deps()));
  EXPECT_EQ(connected_to_.size(), 12u);
  (void)run(cache.measure({candidate("b", "192.0.2.2", 33), candidate("a", "192.0.2.1", 31)}, deps()));
  EXPECT_EQ(connected_to_.size(), 18u);
}

TEST_F(ProbeFixture, ListWithAnUnansweredRelayIsReusedFor30Seconds) {
  RelayProbeCache cache;
  const std::vector list{candidate("a", "192.0.2.1", 41), candidate("gone", "unknown.test", 42)};
  const auto got = run(cache.measure(list, deps()));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].relay_node_id, "gone");
  EXPECT_EQ(got[1].rtt_ms, std::nullopt);
  EXPECT_EQ(resolves_, 2);

  advance(29s);
  (void)run(cache.measure(list, deps()));
  EXPECT_EQ(resolves_, 2);
  advance(1s);
  (void)run(cache.measure(list, deps()));
  EXPECT_EQ(resolves_, 4);
}

TEST_F(ProbeFixture, EmptyListLeavesTheCacheAlone) {
  RelayProbeCache cache;
  const std::vector list{candidate("a", "192.0.2.1", 51)};
  (void)run(cache.measure(list, deps()));
  EXPECT_TRUE(run(cache.measure({}, deps())).empty());
  (void)run(cache.measure(list, deps()));
  EXPECT_EQ(connected_to_.size(), 3u);
}

TEST_F(ProbeFixture, ProbeThatEndsAbnormallyLeavesItsCandidateOut) {
  RelayProbeCache cache;
  const auto got = run(cache.measure({candidate("a", "192.0.2.1", 61), candidate("b", "throws.test", 62)}, deps()));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].relay_node_id, "a");
}

TEST_F(ProbeFixture, ConcurrentMeasurementsOfOneListProbeOnce) {
  RelayProbeCache cache;
  const std::vector list{candidate("a", "192.0.2.1", 71), candidate("b", "192.0.2.2", 72)};
  auto first = asio::co_spawn(ctx_, cache.measure(list, deps()), asio::use_future);
  auto second = asio::co_spawn(ctx_, cache.measure(list, deps()), asio::use_future);
  ctx_.run();
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].rtt_ms, b[0].rtt_ms);
  EXPECT_EQ(a[1].rtt_ms, b[1].rtt_ms);
  EXPECT_EQ(connected_to_.size(), 6u);
}

asio::awaitable<bool> measure_or_give_up(RelayProbeCache& cache, std::vector<records::RelayCandidate> list,
                                         RelayProbeDeps deps) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer give_up(co_await asio::this_coro::executor, 5ms);
  asio::awaitable<std::vector<records::RelayRttMeasurement>> measuring =
      cache.measure(std::move(list), std::move(deps));
  asio::awaitable<void> giving_up = give_up.async_wait(asio::use_awaitable);
  auto race = std::move(measuring) || std::move(giving_up);
  const auto outcome = co_await std::move(race);
  co_return outcome.index() == 0;
}

TEST_F(ProbeFixture, GivingUpReleasesTheLockAndKeepsTheOldEntry) {
  RelayProbeCache cache;
  const std::vector old_list{candidate("a", "192.0.2.1", 81)};
  (void)run(cache.measure(old_list, deps()));
  ASSERT_EQ(connected_to_.size(), 3u);

  script_[82] = {{Step::hang}, {Step::hang}, {Step::hang}};
  EXPECT_FALSE(run(measure_or_give_up(cache, {candidate("slow", "192.0.2.2", 82)}, deps())));
  // The abandoned probe ran to its end; the old list is still served from
  // the cache, so the lock was released and the entry left alone.
  EXPECT_EQ(connected_to_.size(), 6u);
  const auto again = run(cache.measure(old_list, deps()));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(connected_to_.size(), 6u);
}

}  // namespace
}  // namespace kavlud::relay_probe
