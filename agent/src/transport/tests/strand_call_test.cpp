// A stream operation run on the stream's strand for a caller on another
// strand: the caller hears back in every case, cancelled or not.

#include "transport/strand_call.hpp"

#include "common/log_capture.hpp"
#include "common/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

namespace kavlud::transport {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Two worker threads; a handler that throws past its task is logged by the
// runtime as "handler failed".
struct TwoThreads {
  LogCapture log;
  Runtime runtime{RuntimeOptions{.worker_threads = 2}};
  [[nodiscard]] std::size_t escaped() const { return log.lines("runtime").size(); }
};

std::string outcome_of(const std::exception_ptr& error) {
  if (!error) return "done";
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted ? "aborted" : e.what();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "other error";
  }
}

TEST(RunOnStrand, ReturnsTheOperationsResultToTheCaller) {
  TwoThreads pool;
  StreamStrand stream = asio::make_strand(pool.runtime.executor());
  std::promise<int> result;
  asio::co_spawn(asio::make_strand(pool.runtime.executor()),
                 run_on_strand(stream, [&stream]() -> asio::awaitable<int> {
                   EXPECT_TRUE(stream.running_in_this_thread());
                   asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
                   co_await timer.async_wait(asio::use_awaitable);
                   co_return 7;
                 }()),
                 [&](std::exception_ptr, int value) { result.set_value(value); });
  auto answer = result.get_future();
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(answer.get(), 7);
}

TEST(RunOnStrand, ACancelledWaitOnTheStrandEndsTheCallersAwait) {
  TwoThreads pool;
  StreamStrand stream = asio::make_strand(pool.runtime.executor());
  asio::cancellation_signal cancel;
  std::promise<std::string> outcome;
  std::promise<void> waiting;
  asio::co_spawn(asio::make_strand(pool.runtime.executor()),
                 run_on_strand(stream, [&]() -> asio::awaitable<int> {
                   asio::steady_timer timer(co_await asio::this_coro::executor, 60s);
                   waiting.set_value();
                   co_await timer.async_wait(asio::use_awaitable);
                   co_return 1;
                 }()),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error, int) {
                   outcome.set_value(outcome_of(error));
                 }));
  waiting.get_future().wait();
  asio::post(stream, [&] { cancel.emit(asio::cancellation_type::terminal); });
  auto answer = outcome.get_future();
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(answer.get(), "aborted");
  EXPECT_EQ(pool.escaped(), 0U);
}

// Sends `cancel` from the handler running on `stream` that calls this, once
// that thread holds `caller` too: only then does each step of the
// cancellation (co_spawn's dispatch to the caller's strand, the call's
// dispatch to the stream's) run at once, ahead of what is queued on the
// stream's strand. While the caller's strand still runs something, the
// dispatch queues there instead; it then sends nothing and this tries again.
void cancel_holding_both(const StreamStrand& stream, const StreamStrand& caller, asio::cancellation_signal& cancel) {
  ASSERT_TRUE(stream.running_in_this_thread());
  for (bool sent = false; !sent;) {
    std::promise<void> tried;
    asio::dispatch(caller, [&] {
      if (stream.running_in_this_thread()) {
        cancel.emit(asio::cancellation_type::terminal);
        sent = true;
      }
      tried.set_value();
    });
    tried.get_future().wait();
  }
}

// The strand is busy when the call is made, so the operation waits in its
// queue; a cancellation sent from inside the strand overtakes it. The call
// must still end (as aborted, without running the operation) instead of
// leaving the caller waiting forever.
TEST(RunOnStrand, ACancellationThatOvertakesTheQueuedOperationStillAnswersTheCaller) {
  TwoThreads pool;
  StreamStrand stream = asio::make_strand(pool.runtime.executor());
  StreamStrand caller = asio::make_strand(pool.runtime.executor());
  asio::cancellation_signal cancel;
  std::promise<void> busy, calling;
  std::promise<std::string> outcome;
  std::atomic<bool> ran = false;

  asio::post(stream, [&] {
    busy.set_value();
    // The caller's step makes the call right after `calling`; once its
    // strand is free again, the operation is queued behind this handler.
    calling.get_future().wait();
    cancel_holding_both(stream, caller, cancel);
  });
  busy.get_future().wait();
  asio::co_spawn(caller,
                 [&]() -> asio::awaitable<void> {
                   calling.set_value();
                   (void)co_await run_on_strand(stream, [&]() -> asio::awaitable<int> {
                     ran = true;
                     co_return 1;
                   }());
                 },
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error) {
                   outcome.set_value(outcome_of(error));
                 }));
  auto answer = outcome.get_future();
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready) << "the caller was never resumed";
  EXPECT_EQ(answer.get(), "aborted");
  EXPECT_FALSE(ran);
  EXPECT_EQ(pool.escaped(), 0U);
}

// What the operation calls cancels the caller while the operation runs
// without waiting (here the operation sends the cancellation itself). The
// operation has nothing left to end, so the caller gets what it returned or
// threw, once, and nothing escapes: co_spawn's closing step would otherwise
// throw past its handler and leave the caller waiting forever.
TEST(RunOnStrand, ACancellationWhileTheOperationRunsWithoutWaitingStillAnswersTheCaller) {
  struct Case {
    bool throws;
    std::string outcome;
  };
  for (const Case& c : {Case{false, "done"}, Case{true, "the operation's own"}}) {
    SCOPED_TRACE(c.outcome);
    TwoThreads pool;
    StreamStrand stream = asio::make_strand(pool.runtime.executor());
    StreamStrand caller = asio::make_strand(pool.runtime.executor());
    asio::cancellation_signal cancel;
    std::promise<std::string> outcome;
    std::atomic<int> value = -1;
    asio::co_spawn(caller,
                   [&]() -> asio::awaitable<void> {
                     value = co_await run_on_strand(stream, [&]() -> asio::awaitable<int> {
                       cancel_holding_both(stream, caller, cancel);
                       if (c.throws) throw std::runtime_error("the operation's own");
                       co_return 7;
                     }());
                   },
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error) {
                     outcome.set_value(outcome_of(error));
                   }));
    auto answer = outcome.get_future();
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready) << "the caller was never resumed";
    EXPECT_EQ(answer.get(), c.outcome);
    EXPECT_EQ(value, c.throws ? -1 : 7);
    EXPECT_EQ(pool.escaped(), 0U);
  }
}

}  // namespace
}  // namespace kavlud::transport
