#include "common/channel.hpp"

#include "async_test_support.hpp"
#include "common/runtime.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kavlud {
namespace {

using namespace kavlud::testing;
using namespace boost::asio::experimental::awaitable_operators;

TEST(Channel, TrySendRefusesWhenFullOrClosedAndKeepsTheItem) {
  auto [tx, rx] = make_channel<std::string>(2);
  std::string a = "a", b = "b", c = "c";
  EXPECT_EQ(tx.try_send(std::move(a)), SendStatus::sent);
  EXPECT_EQ(tx.try_send(std::move(b)), SendStatus::sent);
  EXPECT_EQ(tx.try_send(std::move(c)), SendStatus::full);
  EXPECT_EQ(c, "c");  // refused items stay with the caller

  rx.close();
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send(std::move(c)), SendStatus::closed);
  EXPECT_EQ(c, "c");

  // What was buffered before closing is still delivered, then the end.
  EXPECT_EQ(rx.try_receive(), "a");
  EXPECT_EQ(rx.try_receive(), "b");
  EXPECT_EQ(rx.try_receive(), std::unexpected(ReceiveError::closed));
}

TEST(Channel, ClosesWhenTheLastSenderGoesAndWhenTheReceiverGoes) {
  {
    auto [tx, rx] = make_channel<int>(4);
    Sender<int> copy = tx;
    EXPECT_EQ(tx.try_send(1), SendStatus::sent);
    tx = Sender<int>();
    EXPECT_FALSE(rx.is_closed());  // the copy still counts
    EXPECT_EQ(rx.try_receive(), 1);
    EXPECT_EQ(rx.try_receive(), std::unexpected(ReceiveError::empty));
    EXPECT_EQ(copy.try_send(2), SendStatus::sent);
    copy = Sender<int>();
    EXPECT_EQ(rx.receive_blocking(), 2);
    EXPECT_EQ(rx.receive_blocking(), std::nullopt);
  }
  {
    auto [tx, rx] = make_channel<int>(1);
    EXPECT_EQ(tx.try_send(1), SendStatus::sent);
    rx = Receiver<int>();
    EXPECT_EQ(tx.try_send(2), SendStatus::closed);
    EXPECT_FALSE(tx.send_blocking(3));
  }
}

TEST(Channel, ReceiveBlockingForTimesOut) {
  auto [tx, rx] = make_channel<int>(1);
  EXPECT_EQ(rx.receive_blocking_for(5ms), std::unexpected(ReceiveError::empty));
  EXPECT_EQ(tx.try_send(4), SendStatus::sent);
  EXPECT_EQ(rx.receive_blocking_for(5ms), 4);
}

class ChannelAsyncTest : public ::testing::Test {
 protected:
  Runtime rt_{{.worker_threads = 4}};
};

// Producers on coroutines and on plain threads share a small channel that a
// coroutine drains: nothing is lost or duplicated, each producer's order holds.
TEST_F(ChannelAsyncTest, ManyProducersOneConsumerKeepEveryItemInOrder) {
  constexpr int kAsyncProducers = 4;
  constexpr int kThreadProducers = 2;
  constexpr int kItems = 2000;
  auto [tx, rx] = make_channel<std::pair<int, int>>(4);
  for (int p = 0; p < kAsyncProducers; ++p) {
    spawn(rt_, "test", [](Sender<std::pair<int, int>> out, int id) -> asio::awaitable<void> {
      for (int i = 0; i < kItems; ++i) {
        if (!co_await out.send({id, i})) co_return;
      }
    }(tx, p));
  }
  std::vector<std::thread> threads;
  for (int p = 0; p < kThreadProducers; ++p) {
    threads.emplace_back([out = tx, id = kAsyncProducers + p]() mutable {
      for (int i = 0; i < kItems; ++i) {
        // Mix waiting sends with retried non-waiting ones.
        if (i % 2 == 0) {
          if (!out.send_blocking({id, i})) return;
        } else {
          std::pair<int, int> item{id, i};
          while (out.try_send(std::move(item)) == SendStatus::full) std::this_thread::yield();
        }
      }
    });
  }
  tx = Sender<std::pair<int, int>>();  // the channel ends when every producer is done

  const auto next = rt_.block_on([](Receiver<std::pair<int, int>>& in) -> asio::awaitable<std::map<int, int>> {
    std::map<int, int> expected_next;
    while (auto item = co_await in.receive()) {
      auto [id, seq] = *item;
      if (expected_next[id] != seq) ADD_FAILURE() << "producer " << id << " sent " << seq;
      expected_next[id] = seq + 1;
    }
    co_return expected_next;
  }(rx));
  for (auto& t : threads) t.join();
  ASSERT_EQ(next.size(), static_cast<std::size_t>(kAsyncProducers + kThreadProducers));
  for (const auto& [id, count] : next) EXPECT_EQ(count, kItems) << "producer " << id;
}

// Async producers hand work to a plain thread, which ends on close.
TEST_F(ChannelAsyncTest, PlainThreadDrainsWhatCoroutinesSend) {
  auto [tx, rx] = make_channel<int>(2);
  std::atomic<long> sum = 0;
  std::thread consumer([&sum, in = std::move(rx)]() mutable {
    while (auto v = in.receive_blocking()) sum += *v;
  });
  rt_.block_on([](Sender<int> out) -> asio::awaitable<void> {
    for (int i = 1; i <= 1000; ++i) co_await out.send(i);
  }(std::move(tx)));
  consumer.join();
  EXPECT_EQ(sum, 1000L * 1001 / 2);
}

// Waiters of both kinds wake when the channel closes under them.
TEST_F(ChannelAsyncTest, CloseWakesWaitingReceiversAndSenders) {
  {
    auto [tx, rx] = make_channel<int>(1);
    std::atomic<int> ended = 0;
    spawn(rt_, "test", [](Receiver<int>& in, std::atomic<int>& e) -> asio::awaitable<void> {
      if (!co_await in.receive()) ++e;
    }(rx, ended));
    std::thread blocked([&] {
      // A second receiver position on a plain thread (allowed, though unusual).
      if (!rx.receive_blocking()) ++ended;
    });
    std::this_thread::yield();
    tx = Sender<int>();
    ASSERT_TRUE(eventually([&] { return ended == 2; }));
    blocked.join();
  }
  {
    auto [tx, rx] = make_channel<int>(1);
    ASSERT_EQ(tx.try_send(0), SendStatus::sent);
    std::atomic<int> refused = 0;
    spawn(rt_, "test", [](Sender<int> out, std::atomic<int>& r) -> asio::awaitable<void> {
      if (!co_await out.send(1)) ++r;
    }(tx, refused));
    std::thread blocked([&refused, out = tx]() mutable {
      if (!out.send_blocking(2)) ++refused;
    });
    std::this_thread::yield();
    rx.close();
    ASSERT_TRUE(eventually([&] { return refused == 2; }));
    blocked.join();
    EXPECT_EQ(rx.try_receive(), 0);
    EXPECT_EQ(rx.try_receive(), std::unexpected(ReceiveError::closed));
  }
}

// A receive that loses against a timer leaves nothing behind: the next item
// goes to the next receive, not to the cancelled one.
TEST_F(ChannelAsyncTest, CancelledReceiveLosesNoItem) {
  auto [tx, rx] = make_channel<int>(1);
  const bool timed_out = rt_.block_on([](Receiver<int>& in) -> asio::awaitable<bool> {
    auto r = co_await (in.receive() || pause(5ms));
    co_return r.index() == 1;
  }(rx));
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(tx.try_send(9), SendStatus::sent);
  EXPECT_EQ(rx.try_receive(), 9);

  // A waiting send that is cancelled sends nothing.
  EXPECT_EQ(tx.try_send(1), SendStatus::sent);
  const bool send_timed_out = rt_.block_on([](Sender<int>& out) -> asio::awaitable<bool> {
    auto r = co_await (out.send(2) || pause(5ms));
    co_return r.index() == 1;
  }(tx));
  EXPECT_TRUE(send_timed_out);
  EXPECT_EQ(rx.try_receive(), 1);
  EXPECT_EQ(rx.try_receive(), std::unexpected(ReceiveError::empty));
}

// Two sources that both deliver before the waiting coroutine resumes: the
// first completion wins the `||`, the other is cancelled too late. A
// receive() there would take its item and drop it with the lost branch;
// ready() takes nothing, so both items are still there to be taken.
TEST(Channel, ReadyLosingARaceLeavesTheItemForTryReceive) {
  asio::io_context context;
  auto [a_tx, a_rx] = make_channel<int>(1);
  auto [b_tx, b_rx] = make_channel<int>(1);
  std::optional<std::size_t> winner;
  asio::co_spawn(
      context,
      [](Receiver<int>& a, Receiver<int>& b, std::optional<std::size_t>& won) -> asio::awaitable<void> {
        auto r = co_await (a.ready() || b.ready());
        won = r.index();
      }(a_rx, b_rx, winner),
      asio::detached);
  context.poll();  // both waits are queued now
  ASSERT_FALSE(winner);
  EXPECT_EQ(b_tx.try_send(2), SendStatus::sent);
  EXPECT_EQ(a_tx.try_send(1), SendStatus::sent);
  context.run();
  EXPECT_EQ(winner, 1u);
  EXPECT_EQ(a_rx.try_receive(), 1);
  EXPECT_EQ(b_rx.try_receive(), 2);

  // A closed channel is ready at once; try_receive then tells the end.
  a_tx = Sender<int>();
  std::optional<std::size_t> closed_winner;
  asio::co_spawn(
      context,
      [](Receiver<int>& a, std::optional<std::size_t>& won) -> asio::awaitable<void> {
        auto r = co_await (a.ready() || pause(5s));
        won = r.index();
      }(a_rx, closed_winner),
      asio::detached);
  context.restart();
  context.run();
  EXPECT_EQ(closed_winner, 0u);
  EXPECT_EQ(a_rx.try_receive(), std::unexpected(ReceiveError::closed));
}

// A consumer that waits with a short time limit, against a producer on
// another thread whose items keep arriving around the deadlines: every item
// arrives, in order.
TEST_F(ChannelAsyncTest, WaitingWithATimeLimitLosesNoItem) {
  constexpr int kItems = 3000;
  auto [tx, rx] = make_channel<int>(1);
  std::thread producer([out = std::move(tx)]() mutable {
    for (int i = 0; i < kItems; ++i) {
      if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(i % 7 * 10));
      if (!out.send_blocking(int{i})) return;
    }
  });
  const auto received = rt_.block_on([](Receiver<int>& in) -> asio::awaitable<std::pair<int, int>> {
    int next = 0;
    int timeouts = 0;
    for (;;) {
      auto r = co_await (in.ready() || pause(std::chrono::microseconds(next % 5 * 10)));
      if (r.index() == 1) ++timeouts;
      auto item = in.try_receive();
      if (!item) {
        if (item.error() == ReceiveError::closed) break;
        continue;
      }
      if (*item != next) ADD_FAILURE() << "got " << *item << " for " << next;
      next = *item + 1;
    }
    co_return std::pair{next, timeouts};
  }(rx));
  producer.join();
  EXPECT_EQ(received.first, kItems);
  EXPECT_GT(received.second, 0);  // the deadlines did take part
}

TEST(Channel, APermitHoldsAPlaceUntilUsedOrGivenBack) {
  auto [tx, rx] = make_channel<int>(1);
  {
    auto permit = tx.try_reserve();
    ASSERT_TRUE(permit);
    EXPECT_EQ(tx.try_send(1), SendStatus::full);
    EXPECT_EQ(tx.try_reserve().error(), SendStatus::full);
    EXPECT_EQ(rx.try_receive(), std::unexpected(ReceiveError::empty));
  }  // given back unused
  auto permit = tx.try_reserve();
  ASSERT_TRUE(permit);
  EXPECT_TRUE(permit->send(5));
  EXPECT_EQ(rx.try_receive(), 5);
  EXPECT_EQ(tx.try_send(6), SendStatus::sent);
  EXPECT_EQ(rx.try_receive(), 6);

  // A permit whose channel closes before it is used drops its item.
  auto late = tx.try_reserve();
  ASSERT_TRUE(late);
  rx.close();
  EXPECT_FALSE(late->send(7));
  EXPECT_EQ(tx.try_reserve().error(), SendStatus::closed);
}

TEST(Channel, AGivenBackPlaceGoesToTheOldestWaitingSender) {
  auto [tx, rx] = make_channel<int>(1);
  auto reserved = tx.try_reserve();
  ASSERT_TRUE(reserved);
  std::optional<SendPermit<int>> permit(std::move(*reserved));
  Sender<int> other = tx;
  std::thread waiting([&other] { EXPECT_TRUE(other.send_blocking(8)); });
  // The waiting sender cannot use the reserved place (a waiting receiver
  // would take its item directly, which needs no place).
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(rx.size(), 0u);
  permit.reset();  // given back: the waiting sender's item takes it
  waiting.join();
  EXPECT_EQ(rx.try_receive(), 8);
}

}  // namespace
}  // namespace kavlud
