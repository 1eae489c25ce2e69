#include "common/async_mutex.hpp"

#include "async_test_support.hpp"
#include "common/runtime.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

namespace kavlud {
namespace {

using namespace kavlud::testing;
using namespace boost::asio::experimental::awaitable_operators;

class AsyncMutexTest : public ::testing::Test {
 protected:
  Runtime rt_{{.worker_threads = 4}};
};

// Takes the lock, records `id`, lets go.
asio::awaitable<void> take_and_record(AsyncMutex& m, std::mutex& order_mutex,
                                      std::vector<int>& order, int id) {
  auto guard = co_await m.lock();
  std::lock_guard lock(order_mutex);
  order.push_back(id);
}

TEST_F(AsyncMutexTest, GrantsWaitersInArrivalOrder) {
  AsyncMutex m;
  std::mutex order_mutex;
  std::vector<int> order;
  std::optional<AsyncMutex::Guard> held = m.try_lock();
  ASSERT_TRUE(held);
  constexpr int kWaiters = 20;
  for (int id = 0; id < kWaiters; ++id) {
    spawn(rt_, "test", take_and_record(m, order_mutex, order, id));
    ASSERT_TRUE(eventually([&] { return m.waiting() == static_cast<std::size_t>(id + 1); }));
  }
  held.reset();
  ASSERT_TRUE(eventually([&] { return !m.is_locked(); }));
  std::vector<int> want(kWaiters);
  for (int i = 0; i < kWaiters; ++i) want[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(order, want);
}

TEST_F(AsyncMutexTest, TryLockNeverOvertakesAWaiter) {
  AsyncMutex m;
  std::optional<AsyncMutex::Guard> held = m.try_lock();
  ASSERT_TRUE(held && held->owns_lock());
  EXPECT_FALSE(m.try_lock());

  std::atomic<bool> got = false;
  std::atomic<bool> release = false;
  spawn(rt_, "test",
        [](AsyncMutex& mu, std::atomic<bool>& g, std::atomic<bool>& r) -> asio::awaitable<void> {
          auto guard = co_await mu.lock();
          g = true;
          while (!r) co_await yield_now();
        }(m, got, release));
  ASSERT_TRUE(eventually([&] { return m.waiting() == 1; }));
  held.reset();
  // The lock went straight to the waiter: it is never free in between.
  EXPECT_TRUE(m.is_locked());
  EXPECT_FALSE(m.try_lock());
  ASSERT_TRUE(eventually([&] { return got.load(); }));
  EXPECT_FALSE(m.try_lock());
  release = true;
  ASSERT_TRUE(eventually([&] { return !m.is_locked(); }));
  EXPECT_TRUE(m.try_lock());
}

// Coroutines on four workers and plain threads using try_lock all compete;
// nobody is ever inside together and every increment lands.
TEST_F(AsyncMutexTest, ExcludesUnderContentionFromCoroutinesAndTryLock) {
  AsyncMutex m;
  std::atomic<int> inside = 0;
  std::atomic<bool> overlap = false;
  long counter = 0;  // guarded by m only
  constexpr int kTasks = 8;
  constexpr int kRounds = 500;
  std::atomic<int> tasks_done = 0;
  auto enter = [&] {
    if (inside.fetch_add(1) != 0) overlap = true;
    ++counter;
    inside.fetch_sub(1);
  };
  for (int t = 0; t < kTasks; ++t) {
    spawn(rt_, "test", [](AsyncMutex& mu, auto& in, std::atomic<int>& d) -> asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        auto guard = co_await mu.lock();
        in();
        if (i % 8 == 0) co_await yield_now();  // hold it across a suspension now and then
      }
      ++d;
    }(m, enter, tasks_done));
  }
  std::atomic<long> try_wins = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      while (tasks_done < kTasks) {
        if (auto guard = m.try_lock()) {
          enter();
          ++try_wins;
        }
      }
    });
  }
  ASSERT_TRUE(eventually([&] { return tasks_done == kTasks; }));
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(counter, kTasks * kRounds + try_wins);
  EXPECT_FALSE(m.is_locked());
}

// A waiter that loses a race against a timer, or is cancelled by a signal,
// leaves the queue; the others keep their order and the mutex stays usable.
TEST_F(AsyncMutexTest, CancelledWaitersLeaveTheQueue) {
  AsyncMutex m;
  std::optional<AsyncMutex::Guard> held = m.try_lock();
  ASSERT_TRUE(held);

  const bool timed_out = rt_.block_on([](AsyncMutex& mu) -> asio::awaitable<bool> {
    auto r = co_await (mu.lock() || pause(5ms));
    co_return r.index() == 1;
  }(m));
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(m.waiting(), 0U);

  std::mutex order_mutex;
  std::vector<int> order;
  spawn(rt_, "test", take_and_record(m, order_mutex, order, 1));
  ASSERT_TRUE(eventually([&] { return m.waiting() == 1; }));

  // The middle waiter is cancelled from outside through its slot.
  asio::cancellation_signal signal;
  std::atomic<bool> aborted = false;
  auto strand = make_task_strand(rt_.executor());
  asio::co_spawn(strand,
                 [](AsyncMutex& mu) -> asio::awaitable<void> { (void)co_await mu.lock(); }(m),
                 asio::bind_cancellation_slot(signal.slot(), [&](const std::exception_ptr& e) {
                   aborted = e != nullptr;
                 }));
  ASSERT_TRUE(eventually([&] { return m.waiting() == 2; }));
  spawn(rt_, "test", take_and_record(m, order_mutex, order, 3));
  ASSERT_TRUE(eventually([&] { return m.waiting() == 3; }));
  asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
  ASSERT_TRUE(eventually([&] { return aborted.load(); }));
  EXPECT_EQ(m.waiting(), 2U);

  held.reset();
  ASSERT_TRUE(eventually([&] { return !m.is_locked(); }));
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
}

// Grants racing cancellations: whichever wins, no lock is leaked.
TEST_F(AsyncMutexTest, GrantRacingTimeoutNeverLeaksTheLock) {
  AsyncMutex m;
  std::atomic<int> done = 0;
  std::atomic<int> won = 0;
  constexpr int kTasks = 8;
  for (int t = 0; t < kTasks; ++t) {
    spawn(rt_, "test", [](AsyncMutex& mu, std::atomic<int>& w, std::atomic<int>& d) -> asio::awaitable<void> {
      for (int i = 0; i < 300; ++i) {
        auto r = co_await (mu.lock() || yield_now());
        if (r.index() == 0) {
          ++w;
          co_await yield_now();
        }
      }
      ++d;
    }(m, won, done));
  }
  ASSERT_TRUE(eventually([&] { return done == kTasks; }));
  EXPECT_GT(won, 0);
  EXPECT_TRUE(eventually([&] { return !m.is_locked(); }));
  EXPECT_EQ(m.waiting(), 0U);
}

// A grant whose coroutine never resumes (its runtime stopped first) is
// released when the coroutine is destroyed.
TEST(AsyncMutexShutdown, GrantToADestroyedCoroutineIsReleased) {
  AsyncMutex m;
  {
    Runtime rt({.worker_threads = 2});
    std::optional<AsyncMutex::Guard> held = m.try_lock();
    spawn(rt, "test", [](AsyncMutex& mu) -> asio::awaitable<void> { (void)co_await mu.lock(); }(m));
    ASSERT_TRUE(eventually([&] { return m.waiting() == 1; }));
    rt.stop();
    held.reset();  // handed to the waiter, whose resumption can no longer run
    EXPECT_TRUE(m.is_locked());
  }
  EXPECT_FALSE(m.is_locked());
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutexGuard, MovesAndUnlocksEarly) {
  AsyncMutex m;
  auto a = m.try_lock();
  ASSERT_TRUE(a);
  AsyncMutex::Guard b = std::move(*a);
  EXPECT_FALSE(a->owns_lock());
  EXPECT_TRUE(b.owns_lock());
  EXPECT_TRUE(m.is_locked());
  b.unlock();
  EXPECT_FALSE(b);
  EXPECT_FALSE(m.is_locked());
  b.unlock();  // harmless
  auto c = m.try_lock();
  EXPECT_TRUE(c);
}

}  // namespace
}  // namespace kavlud
