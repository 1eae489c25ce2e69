#include "common/named_thread.hpp"

#include "async_test_support.hpp"
#include "common/thread_name.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>

namespace kavlud {
namespace {

using namespace kavlud::testing;
using ::testing::HasSubstr;

TEST(ThreadName, AddsThePrefixAndKeepsFifteenBytes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"capture", "kavlud-capture"},
      {"kavlud-io-3", "kavlud-io-3"},
      {"clipboard-watch", "kavlud-clipboar"},
      {"kavlud-a-very-long-name", "kavlud-a-very-l"},
      {"", "kavlud-"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(thread_name_for(in), want) << in;
    EXPECT_LE(thread_name_for(in).size(), 15U);
  }
}

TEST(NamedThread, RunsNamedAndStopsOnDestruction) {
  std::promise<std::string> name;
  std::atomic<bool> saw_stop = false;
  {
    NamedThread t("capture", [&](StopReceiver stop) {
      name.set_value(current_thread_name());
      // A long sleep that the stop cuts short.
      while (!wait_for_stop_blocking(stop, std::chrono::hours(1))) {
      }
      saw_stop = true;
    });
    EXPECT_EQ(t.name(), "kavlud-capture");
    EXPECT_EQ(name.get_future().get(), "kavlud-capture");
    EXPECT_TRUE(t.joinable());
  }
  EXPECT_TRUE(saw_stop);
}

TEST(NamedThread, StopJoinsAndMoveAssignmentStopsTheOldThread) {
  std::atomic<int> stopped = 0;
  auto body = [&](StopReceiver stop) {
    while (!stop_requested(stop)) (void)wait_for_stop_blocking(stop, std::chrono::hours(1));
    ++stopped;
  };
  NamedThread t("worker-a", body);
  t = NamedThread("worker-b", body);
  EXPECT_EQ(stopped, 1);
  EXPECT_EQ(t.name(), "kavlud-worker-b");
  t.stop();
  EXPECT_EQ(stopped, 2);
  EXPECT_FALSE(t.joinable());
  t.stop();  // harmless
  NamedThread empty;
  empty.stop();
}

TEST(NamedThread, LogsWhatEscapesItsBody) {
  ::testing::internal::CaptureStderr();
  {
    NamedThread t("decoder", [](StopReceiver) { throw std::runtime_error("bad frame"); });
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("kavlud-decoder: thread failed: bad frame\n"));
}

}  // namespace
}  // namespace kavlud
