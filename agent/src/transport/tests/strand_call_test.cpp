// A stream operation run on the stream's strand for a caller on another
// strand: the caller hears back in every case, cancelled or not.

#include "transport/strand_call.hpp"

#include "common/log_capture.hpp"
#include "common/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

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

// The strand is busy when the call is made, so the operation waits in its
// queue; a cancellation sent from inside the strand overtakes it. The call
// must still end (as aborted, without running the operation) instead of
// leaving the caller waiting forever.
TEST(RunOnStrand, ACancellationThatOvertakesTheQueuedOperationStillAnswersTheCaller) {
  TwoThreads pool;
  StreamStrand stream = asio::make_strand(pool.runtime.executor());
  asio::cancellation_signal cancel;
  std::promise<void> busy, calling;
  std::promise<std::string> outcome;
  std::atomic<bool> ran = false;

  asio::post(stream, [&] {
    busy.set_value();
    calling.get_future().wait();
    // The call is made right after `calling`; give it time to queue.
    std::this_thread::sleep_for(100ms);
    cancel.emit(asio::cancellation_type::terminal);
  });
  busy.get_future().wait();
  asio::co_spawn(asio::make_strand(pool.runtime.executor()),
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

}  // namespace
}  // namespace kavlud::transport
