#include "common/runtime.hpp"

#include "async_test_support.hpp"
#include "common/tests/process_counts.hpp"
#include "common/async_mutex.hpp"
#include "common/channel.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kavlud {
namespace {

using namespace kavlud::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(Runtime, HasAtLeastTwoNamedWorkers) {
  for (std::size_t requested : {0U, 1U, 3U}) {
    Runtime rt({.worker_threads = requested});
    EXPECT_GE(rt.worker_count(), requested == 0 ? 2U : std::max<std::size_t>(requested, 2));
    const std::string name = rt.block_on(
        []() -> asio::awaitable<std::string> { co_return current_thread_name(); }());
    EXPECT_THAT(name, StartsWith("kavlud-io-"));
  }
}

TEST(Runtime, RunBlockingReturnsResultsAndCarriesExceptions) {
  Runtime rt({.worker_threads = 2});
  struct Seen {
    int value = 0;
    std::string thread;
    bool on_worker = true;
    std::string error;
    bool void_ran = false;
  };
  const Seen seen = rt.block_on([&]() -> asio::awaitable<Seen> {
    Seen s;
    s.value = co_await rt.run_blocking([] { return 41 + 1; });
    std::tie(s.thread, s.on_worker) = co_await rt.run_blocking(
        [&] { return std::pair{current_thread_name(), rt.in_worker_thread()}; });
    try {
      (void)co_await rt.run_blocking([]() -> int { throw std::invalid_argument("bad host"); });
    } catch (const std::invalid_argument& e) {
      s.error = e.what();
    }
    co_await rt.run_blocking([&] { s.void_ran = true; });
    co_return s;
  }());
  EXPECT_EQ(seen.value, 42);
  EXPECT_THAT(seen.thread, StartsWith("kavlud-block-"));
  EXPECT_FALSE(seen.on_worker);
  EXPECT_EQ(seen.error, "bad host");
  EXPECT_TRUE(seen.void_ran);
}

// Jobs that only finish together prove the pool grows instead of queueing a
// job behind a blocked one (a name look-up stuck behind a long job).
TEST(Runtime, BlockingPoolGrowsForConcurrentJobs) {
  Runtime rt({.worker_threads = 2, .max_blocking_threads = 8});
  constexpr int kJobs = 8;
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  std::atomic<int> finished = 0;
  auto job = [&] {
    std::unique_lock lock(m);
    ++started;
    cv.notify_all();
    const bool all = cv.wait_for(lock, 5s, [&] { return started == kJobs; });
    finished += all ? 1 : 0;
  };
  std::atomic<int> done = 0;
  for (int i = 0; i < kJobs; ++i) {
    // Coroutine lambdas take what they use as parameters: the lambda object
    // itself is gone before the task runs.
    spawn(rt, "test", [](Runtime& r, auto& j, std::atomic<int>& d) -> asio::awaitable<void> {
      co_await r.run_blocking(j);
      ++d;
    }(rt, job, done));
  }
  ASSERT_TRUE(eventually([&] { return done == kJobs; }));
  EXPECT_EQ(finished, kJobs);
}

// After a burst the pool shrinks back to its first thread (the others end,
// not only idle), and the next burst takes the freed names again.
TEST(Runtime, BlockingPoolShrinksBackAfterABurst) {
  Runtime rt({.worker_threads = 2, .max_blocking_threads = 8, .blocking_idle_limit = 50ms});
  for (int round = 0; round < 2; ++round) {
    std::mutex m;
    std::condition_variable cv;
    int started = 0;
    bool release = false;
    auto job = [&] {
      std::unique_lock lock(m);
      ++started;
      cv.notify_all();
      cv.wait_for(lock, 5s, [&] { return release; });
    };
    std::atomic<int> done = 0;
    for (int i = 0; i < 3; ++i) {
      spawn(rt, "test", [](Runtime& r, auto& j, std::atomic<int>& d) -> asio::awaitable<void> {
        co_await r.run_blocking(j);
        ++d;
      }(rt, job, done));
    }
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(m);
      return started == 3;
    })) << "round " << round;
    std::multiset<std::string> names;
    for_each_thread_name([&](const std::string& name) {
      if (name.starts_with("kavlud-block-")) names.insert(name);
    });
    EXPECT_EQ(names, (std::multiset<std::string>{"kavlud-block-0", "kavlud-block-1", "kavlud-block-2"}))
        << "round " << round;
    {
      std::lock_guard lock(m);
      release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(eventually([&] { return done == 3; }));
    EXPECT_TRUE(eventually([] { return threads_named("kavlud-block-") == 1; }))
        << "round " << round << ": " << threads_named("kavlud-block-") << " blocking threads left";
  }
  // The one that stayed runs the next job; stop joins it.
  EXPECT_EQ(rt.block_on([](Runtime& r) -> asio::awaitable<int> { co_return co_await r.run_blocking([] { return 7; }); }(rt)), 7);
  rt.stop();
  EXPECT_EQ(threads_named("kavlud-block-"), 0U);
}

TEST(Runtime, BlockOnFromPlainAndBlockingThreads) {
  Runtime rt({.worker_threads = 2});
  EXPECT_EQ(rt.block_on([]() -> asio::awaitable<std::string> { co_return "ok"; }()), "ok");
  EXPECT_THROW(rt.block_on([]() -> asio::awaitable<void> {
                 co_await yield_now();
                 throw std::out_of_range("range");
               }()),
               std::out_of_range);

  // A blocking-pool job may drive async work to its end.
  const int nested = rt.block_on([&]() -> asio::awaitable<int> {
    co_return co_await rt.run_blocking([&] {
      return rt.block_on([]() -> asio::awaitable<int> {
        co_await pause(1ms);
        co_return 7;
      }());
    });
  }());
  EXPECT_EQ(nested, 7);

  // Blocking a worker thread would stall the runtime: refused.
  const bool refused = rt.block_on([&]() -> asio::awaitable<bool> {
    try {
      rt.block_on([]() -> asio::awaitable<void> { co_return; }());
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  }());
  EXPECT_TRUE(refused);
}

TEST(Runtime, StopsWithPendingWorkAndWakesBlockedThreads) {
  std::atomic<bool> queued_job_ran = false;
  std::atomic<bool> block_on_stopped = false;
  std::thread blocked;
  {
    Runtime rt({.worker_threads = 2, .max_blocking_threads = 1});
    auto [tx, rx] = make_channel<int>(1);
    // A task waiting for an hour, one waiting for an item that never comes.
    spawn(rt, "test", []() -> asio::awaitable<void> { co_await pause(std::chrono::hours(1)); }());
    spawn(rt, "test", [](Receiver<int>& r) -> asio::awaitable<void> { (void)co_await r.receive(); }(rx));
    // One blocking job running briefly and one queued behind it.
    std::atomic<bool> running = false;
    spawn(rt, "test", [](Runtime& r, std::atomic<bool>& flag) -> asio::awaitable<void> {
      co_await r.run_blocking([&flag] {
        flag = true;
        std::this_thread::sleep_for(20ms);
      });
    }(rt, running));
    ASSERT_TRUE(eventually([&] { return running.load(); }));
    spawn(rt, "test", [](Runtime& r, std::atomic<bool>& ran) -> asio::awaitable<void> {
      co_await r.run_blocking([&ran] { ran = true; });
    }(rt, queued_job_ran));
    // A plain thread blocked on a task that never ends.
    blocked = std::thread([&] {
      try {
        rt.block_on([]() -> asio::awaitable<void> { co_await pause(std::chrono::hours(1)); }());
      } catch (const RuntimeStopped&) {
        block_on_stopped = true;
      }
    });
    rt.stop();
    rt.stop();  // idempotent
    EXPECT_THROW(rt.block_on([]() -> asio::awaitable<void> { co_return; }()), RuntimeStopped);
    blocked.join();
    rx.close();
  }
  EXPECT_TRUE(block_on_stopped);
  EXPECT_FALSE(queued_job_ran);
}

// Tasks suspended in a primitive's queue when the runtime goes are destroyed
// with it, even one that owns the very channel it waits on, and a primitive
// that outlives the runtime is left without waiters.
TEST(Runtime, DestroysTasksWaitingInPrimitivesWhenItGoes) {
  struct Flag {
    std::atomic<bool>* destroyed;
    ~Flag() { *destroyed = true; }
  };
  std::atomic<bool> self_owned_gone = false;
  std::atomic<bool> outliving_gone = false;
  auto [tx, rx] = make_channel<int>(1);
  {
    Runtime rt({.worker_threads = 2});
    auto [own_tx, own_rx] = make_channel<int>(1);
    spawn(rt, "test", [](Sender<int> keep, Receiver<int> in, std::atomic<bool>& gone) -> asio::awaitable<void> {
      Flag flag{&gone};
      (void)keep;
      (void)co_await in.receive();  // never ends: the task itself keeps a sender
    }(std::move(own_tx), std::move(own_rx), self_owned_gone));
    std::atomic<bool> waiting = false;
    spawn(rt, "test", [](Receiver<int>& in, std::atomic<bool>& w, std::atomic<bool>& gone) -> asio::awaitable<void> {
      Flag flag{&gone};
      w = true;
      (void)co_await in.receive();
    }(rx, waiting, outliving_gone));
    ASSERT_TRUE(eventually([&] { return waiting.load(); }));
  }
  EXPECT_TRUE(self_owned_gone);
  EXPECT_TRUE(outliving_gone);
  // Nobody waits any more: sending now touches no destroyed executor.
  EXPECT_EQ(tx.try_send(1), SendStatus::sent);
  EXPECT_EQ(rx.try_receive(), 1);
}

TEST(Runtime, StopFromItsOwnThreadIsRefused) {
  Runtime rt({.worker_threads = 2});
  const bool refused = rt.block_on([&]() -> asio::awaitable<bool> {
    try {
      rt.stop();
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  }());
  EXPECT_TRUE(refused);
}

TEST(Spawn, LogsWhatEscapesATaskWithItsArea) {
  // A local io_context run on this thread: run() returns once every task and
  // its completion has run, so the log is complete without waiting.
  asio::io_context io;
  ::testing::internal::CaptureStderr();
  spawn(io.get_executor(), "session", []() -> asio::awaitable<void> {
    co_await yield_now();
    throw std::runtime_error("lane broke");
  }());
  spawn(io.get_executor(), "relay", []() -> asio::awaitable<int> {
    throw 5;
    co_return 0;
  }());
  spawn(io.get_executor(), "quiet", []() -> asio::awaitable<int> { co_return 1; }());
  io.run();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("kavlud-session: task failed: lane broke\n"));
  EXPECT_THAT(err, HasSubstr("kavlud-relay: task failed: unknown exception\n"));
  EXPECT_THAT(err, ::testing::Not(HasSubstr("quiet")));
}

// Tasks that can only finish together (each holds its worker until all have
// arrived) prove that separate tasks run on separate workers at once.
TEST(Spawn, TasksRunInParallelOnSeveralWorkers) {
  constexpr int kTasks = 3;
  Runtime rt({.worker_threads = kTasks});
  std::atomic<int> arrived = 0;
  std::atomic<int> met = 0;
  for (int t = 0; t < kTasks; ++t) {
    spawn(rt, "test", [](std::atomic<int>& a, std::atomic<int>& m) -> asio::awaitable<void> {
      ++a;
      if (eventually([&] { return a == kTasks; })) ++m;
      co_return;
    }(arrived, met));
  }
  ASSERT_TRUE(eventually([&] { return arrived == kTasks && met == kTasks; }));
}

TEST(SpawnTask, AbortEndsAWaitingTaskQuietlyAndJoinWaitsForIt) {
  Runtime rt({.worker_threads = 2});
  AsyncMutex mutex;
  auto [tx, rx] = make_channel<int>(1);
  std::optional<AsyncMutex::Guard> held = mutex.try_lock();
  ::testing::internal::CaptureStderr();
  std::vector<TaskHandle> tasks;
  tasks.push_back(spawn_task(rt, "timer", []() -> asio::awaitable<void> {
    co_await pause(std::chrono::hours(1));
  }()));
  tasks.push_back(spawn_task(rt, "lock", [](AsyncMutex& m) -> asio::awaitable<void> {
    (void)co_await m.lock();
  }(mutex)));
  tasks.push_back(spawn_task(rt, "recv", [](Receiver<int>& r) -> asio::awaitable<void> {
    (void)co_await r.receive();
  }(rx)));
  ASSERT_TRUE(eventually([&] { return mutex.waiting() == 1; }));
  for (const auto& t : tasks) EXPECT_FALSE(t.is_finished());
  std::thread aborter([copy = tasks] {
    for (const auto& t : copy) t.abort();  // from a plain thread
  });
  aborter.join();
  for (const auto& t : tasks) {
    rt.block_on(t.join());
    EXPECT_TRUE(t.is_finished());
    t.abort();  // after the end: nothing happens
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "");
  // The aborted waiters left nothing behind.
  EXPECT_EQ(mutex.waiting(), 0U);
  held.reset();
  EXPECT_FALSE(mutex.is_locked());
  EXPECT_EQ(tx.try_send(1), SendStatus::sent);
  EXPECT_EQ(rx.try_receive(), 1);
}

TEST(SpawnTask, FailuresAreLoggedAndDroppedHandlesLeaveTasksRunning) {
  Runtime rt({.worker_threads = 2});
  ::testing::internal::CaptureStderr();
  TaskHandle failing = spawn_task(rt, "lane", []() -> asio::awaitable<int> {
    co_await yield_now();
    throw std::runtime_error("reset by peer");
  }());
  rt.block_on(failing.join());
  // A cancellation the task did not get from abort() is a failure like any other.
  TaskHandle self_cancelled = spawn_task(rt, "probe", []() -> asio::awaitable<void> {
    throw boost::system::system_error(asio::error::operation_aborted);
    co_return;
  }());
  rt.block_on(self_cancelled.join());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("kavlud-lane: task failed: reset by peer\n"));
  EXPECT_THAT(err, HasSubstr("kavlud-probe: task failed: "));

  std::atomic<bool> ran = false;
  (void)spawn_task(rt, "test", [](std::atomic<bool>& r) -> asio::awaitable<void> {
    co_await pause(1ms);
    r = true;
  }(ran));
  EXPECT_TRUE(eventually([&] { return ran.load(); }));

  TaskHandle none;
  EXPECT_TRUE(none.is_finished());
  none.abort();
  rt.block_on(none.join());
}

TEST(SpawnTask, ATaskDestroyedByStopCountsAsFinished) {
  TaskHandle t;
  {
    Runtime rt({.worker_threads = 2});
    t = spawn_task(rt, "test", []() -> asio::awaitable<void> { co_await pause(std::chrono::hours(1)); }());
    rt.stop();
    EXPECT_FALSE(t.is_finished());
  }
  EXPECT_TRUE(t.is_finished());
}

TEST(DescribeException, NamesWhatWasThrown) {
  EXPECT_EQ(describe_exception(nullptr), "no exception");
  EXPECT_EQ(describe_exception(std::make_exception_ptr(std::runtime_error("x"))), "x");
  EXPECT_EQ(describe_exception(std::make_exception_ptr(3)), "unknown exception");
}

}  // namespace
}  // namespace kavlud
