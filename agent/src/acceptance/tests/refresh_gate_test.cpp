#include "acceptance/refresh_gate.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <stdexcept>

namespace kavlud::acceptance {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Answer = std::expected<std::string, std::string>;

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

struct Counters {
  int refreshes = 0;
  int reads = 0;
};

asio::awaitable<Answer> refresh_once(RefreshGate& gate, RefreshLimits limits, Counters& c,
                                     std::chrono::milliseconds work) {
  co_return co_await single_flight_refresh<std::string>(
      gate, limits,
      [&c, work]() -> asio::awaitable<Answer> {
        ++c.refreshes;
        co_await pause(work);
        co_return std::string("fresh");
      },
      [&c]() -> asio::awaitable<std::string> {
        ++c.reads;
        co_return std::string("cached");
      });
}

TEST(RefreshGate, SecondCallerWaitsAndAnswersTheCachedView) {
  asio::io_context ctx;
  RefreshGate gate;
  Counters c;
  std::vector<std::string> answers;
  const RefreshLimits limits{.wait_tries = 600, .wait_period = 2ms};
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(ctx, refresh_once(gate, limits, c, 30ms), [&](std::exception_ptr e, Answer a) {
      ASSERT_FALSE(e);
      answers.push_back(a.value());
    });
  }
  ctx.run();
  EXPECT_EQ(c.refreshes, 1);
  EXPECT_EQ(c.reads, 1);
  // The waiter sees the flag clear only after the refresh ended.
  EXPECT_EQ(answers, (std::vector<std::string>{"fresh", "cached"}));
  EXPECT_FALSE(gate.in_progress());
}

TEST(RefreshGate, WaiterGivesUpAfterItsTriesAndStillAnswersTheView) {
  asio::io_context ctx;
  RefreshGate gate;
  auto held = gate.try_begin();
  ASSERT_TRUE(held);
  Counters c;
  std::optional<Answer> answer;
  asio::co_spawn(ctx, refresh_once(gate, RefreshLimits{.wait_tries = 5, .wait_period = 1ms}, c, 0ms),
                 [&](std::exception_ptr, Answer a) { answer = a; });
  ctx.run();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->value(), "cached");
  EXPECT_EQ(c.refreshes, 0);
  EXPECT_TRUE(gate.in_progress());
}

TEST(RefreshGate, FlagIsClearedOnThrowAndOnCancellation) {
  RefreshGate gate;
  {
    asio::io_context ctx;
    bool threw = false;
    asio::co_spawn(ctx,
                   single_flight_refresh<std::string>(
                       gate, {},
                       []() -> asio::awaitable<Answer> {
                         co_await pause(1ms);
                         throw std::runtime_error("renewal blew up");
                       },
                       []() -> asio::awaitable<std::string> { co_return std::string(); }),
                   [&](std::exception_ptr e, Answer) { threw = e != nullptr; });
    ctx.run();
    EXPECT_TRUE(threw);
    EXPECT_FALSE(gate.in_progress());
  }
  {
    // The task is dropped mid-refresh: its frame goes with the context.
    auto ctx = std::make_unique<asio::io_context>();
    Counters c;
    asio::co_spawn(*ctx, refresh_once(gate, {}, c, 10s), asio::detached);
    ctx->run_for(20ms);
    EXPECT_TRUE(gate.in_progress());
    ctx.reset();
    EXPECT_FALSE(gate.in_progress());
  }
  EXPECT_TRUE(gate.try_begin());
}

TEST(RefreshGate, TimeoutTextNamesTheLimit) { EXPECT_EQ(registration_timeout_text(), "connection timed out (30s)"); }

}  // namespace
}  // namespace kavlud::acceptance
