#include "common/notifier.hpp"
#include "common/watch.hpp"

#include "async_test_support.hpp"
#include "common/runtime.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace kavlud {
namespace {

using namespace kavlud::testing;
using namespace boost::asio::experimental::awaitable_operators;

class WatchTest : public ::testing::Test {
 protected:
  Runtime rt_{{.worker_threads = 4}};
};

TEST_F(WatchTest, EverySetIsAChangeAndNoChangeBetweenWaitsIsMissed) {
  auto [tx, rx] = make_watch(0);
  EXPECT_FALSE(rx.has_changed());
  tx.set(0);  // the same value still counts
  EXPECT_TRUE(rx.has_changed());
  // The change came before the wait: changed() completes at once.
  EXPECT_TRUE(rt_.block_on(rx.changed()));
  EXPECT_FALSE(rx.has_changed());
  tx.set(5);
  tx.set(6);
  EXPECT_TRUE(rt_.block_on(rx.changed()));
  EXPECT_EQ(rx.get(), 6);
  EXPECT_FALSE(rx.has_changed());  // both sets were seen at once

  // A subscriber starts having seen the current value; a copy keeps its own.
  WatchReceiver<int> late = tx.subscribe();
  EXPECT_FALSE(late.has_changed());
  tx.set(7);
  WatchReceiver<int> copy = late;
  (void)late.get_and_mark_seen();
  EXPECT_FALSE(late.has_changed());
  EXPECT_TRUE(copy.has_changed());
  tx.modify([](int& v) { v += 1; });
  EXPECT_EQ(copy.get(), 8);
}

TEST_F(WatchTest, SetWakesEveryWaiterAndClosingWakesThemWithFalse) {
  auto [tx, rx] = make_watch(0);
  constexpr int kWaiters = 10;
  std::atomic<int> woke_true = 0;
  std::atomic<int> woke_false = 0;
  auto waiter = [](WatchReceiver<int> r, std::atomic<int>& t, std::atomic<int>& f) -> asio::awaitable<void> {
    for (;;) {
      if (co_await r.changed()) {
        ++t;
      } else {
        ++f;
        co_return;
      }
    }
  };
  for (int i = 0; i < kWaiters; ++i) spawn(rt_, "test", waiter(rx, woke_true, woke_false));
  std::thread blocked([r = rx, &woke_false]() mutable {
    if (r.wait_for_blocking([](int v) { return v < 0; }) == std::unexpected(WatchWaitError::closed)) ++woke_false;
  });
  tx.set(1);
  ASSERT_TRUE(eventually([&] { return woke_true >= kWaiters; }));
  tx = WatchSender<int>();  // last sender gone: closed
  ASSERT_TRUE(eventually([&] { return woke_false == kWaiters + 1; }));
  blocked.join();
  EXPECT_TRUE(rx.is_closed());
  EXPECT_TRUE(rt_.block_on(rx.changed()));   // the set(1) this copy has not seen yet
  EXPECT_FALSE(rt_.block_on(rx.changed()));  // closed, nothing unseen: at once
}

TEST_F(WatchTest, WaitForChecksNowThenEveryChangeAndHonoursTheLastValue) {
  auto [tx, rx] = make_watch(3);
  EXPECT_EQ(rt_.block_on(rx.wait_for([](int v) { return v == 3; })), 3);  // already true

  std::thread writer([out = tx]() mutable {
    for (int v = 4; v <= 10; ++v) out.set(v);
  });
  EXPECT_EQ(rt_.block_on(rx.wait_for([](int v) { return v >= 10; })), 10);
  writer.join();

  // A value set just before the last sender went still matches.
  tx.set(42);
  tx = WatchSender<int>();
  EXPECT_EQ(rt_.block_on(rx.wait_for([](int v) { return v == 42; })), 42);
  EXPECT_EQ(rt_.block_on(rx.wait_for([](int v) { return v == 0; })), std::nullopt);
  EXPECT_EQ(rx.wait_for_blocking([](int v) { return v == 0; }), std::unexpected(WatchWaitError::closed));
}

// One writer counts up as fast as it can; readers on coroutines and threads
// each see values that never go back and all reach the end.
TEST_F(WatchTest, ReadersNeverMissTheFinalValueUnderLoad) {
  constexpr int kLast = 20000;
  auto [tx, rx] = make_watch(0);
  std::atomic<int> finished = 0;
  std::atomic<bool> went_back = false;
  for (int i = 0; i < 4; ++i) {
    spawn(rt_, "test", [](WatchReceiver<int> r, std::atomic<int>& f, std::atomic<bool>& back) -> asio::awaitable<void> {
      int last = -1;
      for (;;) {
        auto v = co_await r.wait_for([last](int x) { return x > last; });
        if (!v) co_return;
        if (*v < last) back = true;
        last = *v;
        if (last == kLast) {
          ++f;
          co_return;
        }
      }
    }(rx, finished, went_back));
  }
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([r = rx, &finished]() mutable {
      if (r.wait_for_blocking([](int v) { return v == kLast; }, 5s)) ++finished;
    });
  }
  std::thread writer([out = tx]() mutable {
    for (int v = 1; v <= kLast; ++v) out.set(v);
  });
  writer.join();
  for (auto& t : readers) t.join();
  ASSERT_TRUE(eventually([&] { return finished == 6; }));
  EXPECT_FALSE(went_back);
}

TEST_F(WatchTest, StopSignalStopsOnTrueOrWhenSendersAreGone) {
  {
    auto [stop_tx, stop_rx] = make_stop_signal();
    EXPECT_FALSE(stop_requested(stop_rx));
    EXPECT_FALSE(wait_for_stop_blocking(stop_rx, 2ms));
    stop_tx.set(true);
    EXPECT_TRUE(stop_requested(stop_rx));
    EXPECT_TRUE(wait_for_stop_blocking(stop_rx, 1s));
    rt_.block_on(wait_for_stop(stop_rx));
  }
  {
    auto [stop_tx, stop_rx] = make_stop_signal();
    spawn(rt_, "test", [](StopSender s) -> asio::awaitable<void> {
      co_await pause(1ms);
      (void)s;  // dropped without setting: that is a stop too
    }(std::move(stop_tx)));
    rt_.block_on(wait_for_stop(stop_rx));
    EXPECT_TRUE(stop_requested(stop_rx));
    EXPECT_TRUE(wait_for_stop_blocking(stop_rx, 1s));
  }
}

TEST_F(WatchTest, CancelledWaitLeavesNoWaiterBehind) {
  auto [tx, rx] = make_watch(0);
  const bool timed_out = rt_.block_on([](WatchReceiver<int>& r) -> asio::awaitable<bool> {
    auto res = co_await (r.changed() || pause(2ms));
    co_return res.index() == 1;
  }(rx));
  EXPECT_TRUE(timed_out);
  tx.set(1);
  EXPECT_TRUE(rt_.block_on(rx.changed()));
}

class NotifierTest : public ::testing::Test {
 protected:
  Runtime rt_{{.worker_threads = 4}};
};

TEST_F(NotifierTest, NotifyOneLeavesOnePermitWhenNobodyWaits) {
  Notifier n;
  n.notify_one();
  n.notify_one();  // permits do not add up
  rt_.block_on(n.wait());
  EXPECT_FALSE(n.wait_blocking_for(2ms));
  n.notify_one();
  EXPECT_TRUE(n.wait_blocking_for(1s));
}

TEST_F(NotifierTest, NotifyOneWakesTheOldestWaiterOnly) {
  Notifier n;
  std::mutex m;
  std::vector<int> woke;
  std::atomic<int> waiting = 0;
  for (int id = 0; id < 3; ++id) {
    spawn(rt_, "test", [](Notifier& nn, std::mutex& mm, std::vector<int>& w, std::atomic<int>& c, int i) -> asio::awaitable<void> {
      auto ticket = nn.ticket();
      ++c;
      co_await nn.wait(ticket);
      std::lock_guard lock(mm);
      w.push_back(i);
    }(n, m, woke, waiting, id));
    // Queue them one by one so the order is known.
    ASSERT_TRUE(eventually([&] { return n.waiting() == static_cast<std::size_t>(id + 1); }));
  }
  n.notify_one();
  ASSERT_TRUE(eventually([&] { std::lock_guard lock(m); return woke.size() == 1; }));
  n.notify_one();
  ASSERT_TRUE(eventually([&] { std::lock_guard lock(m); return woke.size() == 2; }));
  n.notify_all();
  ASSERT_TRUE(eventually([&] { std::lock_guard lock(m); return woke.size() == 3; }));
  std::lock_guard lock(m);
  EXPECT_EQ(woke, (std::vector<int>{0, 1, 2}));
}

TEST_F(NotifierTest, NotifyAllWakesEveryoneAndATicketCatchesAnEarlierOne) {
  Notifier n;
  std::atomic<int> woke = 0;
  for (int i = 0; i < 8; ++i) {
    spawn(rt_, "test", [](Notifier& nn, std::atomic<int>& w) -> asio::awaitable<void> {
      co_await nn.wait();
      ++w;
    }(n, woke));
  }
  std::thread blocked([&] {
    if (n.wait_blocking_for(5s)) ++woke;
  });
  // Everyone must be waiting before the broadcast, or it has no one to wake.
  ASSERT_TRUE(eventually([&] { return n.waiting() == 9; }));
  n.notify_all();
  ASSERT_TRUE(eventually([&] { return woke == 9; }));
  blocked.join();
  EXPECT_FALSE(n.wait_blocking_for(2ms));  // no permit left behind

  const Notifier::Ticket ticket = n.ticket();
  n.notify_all();  // between the check and the wait
  rt_.block_on(n.wait(ticket));
  EXPECT_TRUE(n.wait_blocking_for(ticket, 1ms));
}

// A plain thread and a coroutine take turns, each waking the other through a
// notifier (alternating notify_one and notify_all) and sleeping on it between
// checks. A lost wake-up would stall the game, so each side gives up (and the
// test fails) after a while instead.
TEST_F(NotifierTest, NoWakeUpIsLostWhenTakingTurns) {
  Notifier to_thread;
  Notifier to_coroutine;
  std::atomic<int> turn = 0;  // even: the coroutine's move, odd: the thread's
  constexpr int kRounds = 5000;
  std::atomic<bool> thread_stalled = false;
  std::thread player([&] {
    for (int k = 0; k < kRounds; ++k) {
      for (;;) {
        const auto ticket = to_thread.ticket();
        if (turn == 2 * k + 1) break;
        if (!to_thread.wait_blocking_for(ticket, 5s)) {
          thread_stalled = true;
          return;
        }
      }
      turn = 2 * k + 2;
      if (k % 2 == 0) {
        to_coroutine.notify_one();
      } else {
        to_coroutine.notify_all();
      }
    }
  });
  const bool finished = rt_.block_on(
      [](Notifier& mine, Notifier& theirs, std::atomic<int>& t) -> asio::awaitable<bool> {
        for (int k = 0; k < kRounds; ++k) {
          for (;;) {
            const auto ticket = mine.ticket();
            if (t == 2 * k) break;
            auto r = co_await (mine.wait(ticket) || pause(5s));
            if (r.index() == 1) co_return false;
          }
          t = 2 * k + 1;
          if (k % 2 == 0) {
            theirs.notify_all();
          } else {
            theirs.notify_one();
          }
        }
        co_return true;
      }(to_coroutine, to_thread, turn));
  player.join();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(thread_stalled);
  EXPECT_EQ(turn, 2 * kRounds);
}

}  // namespace
}  // namespace kavlud
