#include "dns/resolve_host.hpp"

#include "common/runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace kavlud::dns {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

tcp::endpoint ep(const char* address, std::uint16_t port) { return {asio::ip::make_address(address), port}; }

asio::awaitable<ResolveResult> run_job(std::function<ResolveResult()> job) { co_return job(); }

asio::awaitable<ResolveResult> run_on(asio::thread_pool::executor_type ex, std::function<ResolveResult()> job) {
  auto spawned = asio::co_spawn(ex, run_job(std::move(job)), asio::use_awaitable);
  ResolveResult result = co_await std::move(spawned);
  co_return result;
}

// A resolver whose system look-up is scripted per call; pauses are short.
class ResolverFixture : public ::testing::Test {
 protected:
  static constexpr milliseconds kPause{20};

  NameResolver make_resolver() {
    return NameResolver(
        [this](const std::string& host, std::uint16_t port) {
          const int n = ++calls_;
          seen_host_ = host;
          seen_port_ = port;
          return script_(n, host);
        },
        [ex = pool_.get_executor()](std::function<ResolveResult()> job) { return run_on(ex, std::move(job)); },
        ResolverTimings{kPause});
  }

  ResolveResult resolve(std::string host, std::uint16_t port) {
    const NameResolver resolver = make_resolver();
    asio::io_context ctx;
    auto future = asio::co_spawn(ctx, resolver.resolve(std::move(host), port), asio::use_future);
    ctx.run();
    return future.get();
  }

  asio::thread_pool pool_{2};
  std::function<ResolveResult(int, const std::string&)> script_ = [](int, const std::string&) {
    return ResolveResult{std::vector{ep("192.0.2.1", 0)}};
  };
  std::atomic<int> calls_{0};
  std::string seen_host_;
  std::uint16_t seen_port_ = 0;
};

TEST_F(ResolverFixture, Ipv4LiteralIsUsedWithoutLookup) {
  const auto got = resolve("10.0.0.5", 443);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_THAT(*got, ::testing::ElementsAre(ep("10.0.0.5", 443)));
  EXPECT_EQ(calls_, 0);
}

TEST_F(ResolverFixture, Ipv6LiteralIsRefusedWithoutLookup) {
  for (const char* host : {"::1", "fe80::1", "2001:db8::7", "::ffff:10.0.0.1"}) {
    const auto got = resolve(host, 443);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), std::string("IPv6 address is not supported: ") + host);
  }
  EXPECT_EQ(calls_, 0);
}

TEST_F(ResolverFixture, NonLiteralsGoToTheLookup) {
  // Brackets, zones, leading zeros and near-misses of dotted decimal are names.
  for (const char* host : {"[::1]", "fe80::1%eth0", "010.0.0.5", "10.0.0.05", "1.2.3", "1.2.3.4.5", "256.1.1.1",
                           " 1.2.3.4", "1.2.3.4 ", "1..2.3", "relay.example.test", ""}) {
    calls_ = 0;
    const auto got = resolve(host, 7);
    EXPECT_TRUE(got.has_value()) << host;
    EXPECT_EQ(calls_, 1) << host;
    EXPECT_EQ(seen_host_, host);
  }
}

TEST_F(ResolverFixture, KeepsOnlyIpv4InSystemOrderWithTheGivenPort) {
  script_ = [](int, const std::string&) {
    return ResolveResult{std::vector{ep("2001:db8::1", 0), ep("192.0.2.7", 0), ep("::1", 0), ep("192.0.2.3", 0),
                                     ep("192.0.2.7", 0)}};
  };
  const auto got = resolve("mixed.test", 8093);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_THAT(*got, ::testing::ElementsAre(ep("192.0.2.7", 8093), ep("192.0.2.3", 8093), ep("192.0.2.7", 8093)));
  EXPECT_EQ(seen_port_, 8093);
}

TEST_F(ResolverFixture, Ipv6OnlyAnswerFailsAfterThreeLookupsAndTwoPauses) {
  script_ = [](int, const std::string&) { return ResolveResult{std::vector{ep("2001:db8::1", 0)}}; };
  const auto start = steady_clock::now();
  const auto got = resolve("v6only.test", 443);
  const auto elapsed = steady_clock::now() - start;
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "No IPv4 addresses for v6only.test");
  EXPECT_EQ(calls_, 3);
  EXPECT_GE(elapsed, 2 * kPause);
}

TEST_F(ResolverFixture, SecondLookupSucceedsAfterOnePause) {
  script_ = [](int n, const std::string&) -> ResolveResult {
    if (n == 1) return std::unexpected(std::string("temporary failure"));
    return std::vector{ep("192.0.2.9", 0)};
  };
  const auto start = steady_clock::now();
  const auto got = resolve("flaky.test", 80);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_THAT(*got, ::testing::ElementsAre(ep("192.0.2.9", 80)));
  EXPECT_EQ(calls_, 2);
  EXPECT_GE(steady_clock::now() - start, kPause);
}

TEST_F(ResolverFixture, ReportsTheThirdAttemptsError) {
  script_ = [](int n, const std::string&) -> ResolveResult {
    return std::unexpected("failure " + std::to_string(n));
  };
  const auto got = resolve("unknown.test", 80);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "DNS lookup failed for unknown.test: failure 3");
  EXPECT_EQ(calls_, 3);
}

TEST_F(ResolverFixture, AJobThatDoesNotCompleteIsReported) {
  script_ = [](int n, const std::string&) -> ResolveResult {
    if (n == 3) throw std::runtime_error("worker gone");
    return std::unexpected(std::string("failure"));
  };
  const auto got = resolve("broken.test", 80);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "DNS lookup task failed: worker gone");
}

TEST_F(ResolverFixture, LookupsOfConcurrentCallsNeverOverlap) {
  std::atomic<int> in_flight{0};
  std::atomic<int> most{0};
  script_ = [&](int, const std::string&) -> ResolveResult {
    const int now = ++in_flight;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(milliseconds(15));
    --in_flight;
    return std::vector{ep("192.0.2.1", 0)};
  };
  const NameResolver resolver = make_resolver();
  asio::io_context ctx;
  auto a = asio::co_spawn(ctx, resolver.resolve("a.test", 1), asio::use_future);
  auto b = asio::co_spawn(ctx, resolver.resolve("b.test", 2), asio::use_future);
  auto c = asio::co_spawn(ctx, resolver.resolve("c.test", 3), asio::use_future);
  ctx.run();
  EXPECT_TRUE(a.get().has_value());
  EXPECT_TRUE(b.get().has_value());
  EXPECT_TRUE(c.get().has_value());
  EXPECT_EQ(calls_, 3);
  EXPECT_EQ(most, 1);
}

TEST_F(ResolverFixture, GivingUpStopsFurtherAttempts) {
  script_ = [](int, const std::string&) -> ResolveResult { return std::unexpected(std::string("down")); };
  const NameResolver resolver = make_resolver();
  asio::io_context ctx;
  // Give up while the resolver pauses before its second attempt.
  auto give_up_early = [&]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer give_up(co_await asio::this_coro::executor, kPause / 2);
    asio::awaitable<ResolveResult> resolving = resolver.resolve("down.test", 1);
    asio::awaitable<void> giving_up = give_up.async_wait(asio::use_awaitable);
    auto race = std::move(resolving) || std::move(giving_up);
    const auto outcome = co_await std::move(race);
    co_return outcome.index() == 0;
  };
  auto future = asio::co_spawn(ctx, give_up_early(), asio::use_future);
  ctx.run();
  EXPECT_FALSE(future.get());
  std::this_thread::sleep_for(3 * kPause);
  EXPECT_EQ(calls_, 1);
}

TEST(SystemLookup, NumericHostsNeedNoNameService) {
  const auto v4 = system_lookup("127.0.0.1", 9);
  ASSERT_TRUE(v4.has_value()) << v4.error();
  ASSERT_FALSE(v4->empty());
  EXPECT_EQ(v4->front(), ep("127.0.0.1", 9));

  const auto v4_only = lookup_ipv4_addresses("::1", 9, &system_lookup);
  ASSERT_FALSE(v4_only.has_value());
  EXPECT_EQ(v4_only.error(), "No IPv4 addresses for ::1");
}

TEST(ResolveHost, RunsTheSystemLookupOnTheRuntimesBlockingPool) {
  Runtime runtime;
  // "127.1" is no strict literal, so it takes the look-up path; the system
  // reads it as a numeric address without asking any name service.
  const auto got = runtime.block_on(resolve_host(runtime, "127.1", 8093));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_THAT(*got, ::testing::ElementsAre(ep("127.0.0.1", 8093)));

  const auto literal = runtime.block_on(resolve_host(runtime, "10.0.0.5", 443));
  ASSERT_TRUE(literal.has_value());
  EXPECT_THAT(*literal, ::testing::ElementsAre(ep("10.0.0.5", 443)));
}

}  // namespace
}  // namespace kavlud::dns
