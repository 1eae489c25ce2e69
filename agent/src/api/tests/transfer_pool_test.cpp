#include "api/transfer_pool.hpp"

#include "common/tests/async_test_support.hpp"
#include "common/tests/process_counts.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>

namespace kavlud::api {
namespace {

using namespace std::chrono_literals;

// The names of this process's threads that run transfers, as the system
// shows them (a thread that ended is gone from there).
std::multiset<std::string> transfer_threads() {
  std::multiset<std::string> names;
  kavlud::testing::for_each_thread_name([&](const std::string& name) {
    if (name.starts_with("kavlud-http-")) names.insert(name);
  });
  return names;
}

using kavlud::testing::eventually;

// Starts `count` transfers that each count themselves in `started` and then
// hold their thread until the returned promise is set.
std::shared_ptr<std::promise<void>> hold_transfers(TransferPool& pool, int count, std::atomic<int>& started) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> gate = release->get_future().share();
  for (int i = 0; i < count; ++i) {
    pool.submit([gate, &started](bool run) {
      if (!run) return;
      ++started;
      gate.wait();
    });
  }
  return release;
}

TEST(TransferPool, GrowsForOverlappingTransfersAndShrinksBackToOneThreadOnceTheyAreOver) {
  boost::asio::io_context context;
  auto& pool = boost::asio::make_service<TransferPool>(context, 50ms);
  for (int round = 0; round < 2; ++round) {
    std::atomic<int> started = 0;
    const auto release = hold_transfers(pool, 3, started);
    ASSERT_TRUE(eventually([&] { return started.load() == 3; })) << "round " << round;
    EXPECT_EQ(pool.thread_count(), 3U);
    // A burst after a burst takes the same names again, not new ones.
    EXPECT_EQ(transfer_threads(), (std::multiset<std::string>{"kavlud-http-0", "kavlud-http-1", "kavlud-http-2"}))
        << "round " << round;
    release->set_value();
    // The extra threads end (they are gone from the process, not only from
    // the count); the first one stays.
    EXPECT_TRUE(eventually([&] { return transfer_threads() == std::multiset<std::string>{"kavlud-http-0"}; }))
        << "round " << round << ": " << transfer_threads().size() << " transfer threads left";
    EXPECT_EQ(pool.thread_count(), 1U);
  }
  // The one that stayed runs the next transfer.
  std::promise<bool> ran;
  pool.submit([&ran](bool run) { ran.set_value(run); });
  EXPECT_TRUE(ran.get_future().get());
  EXPECT_EQ(pool.thread_count(), 1U);
}

TEST(TransferPool, StoppingJoinsEveryThreadTheRetiredOnesToo) {
  {
    boost::asio::io_context context;
    auto& pool = boost::asio::make_service<TransferPool>(context, 20ms);
    std::atomic<int> started = 0;
    const auto release = hold_transfers(pool, 2, started);
    ASSERT_TRUE(eventually([&] { return started.load() == 2; }));
    release->set_value();
    // The second thread retires; no submit comes to join it.
    ASSERT_TRUE(eventually([&] { return pool.thread_count() == 1; }));
  }
  // The io_context is gone, and with it the pool and every one of its threads.
  EXPECT_TRUE(transfer_threads().empty());
}

}  // namespace
}  // namespace kavlud::api
