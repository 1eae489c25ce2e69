// The validity window of credentials, the renewal deadline and the back-off.

#include "device_events/timing.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace kavlud::device_events {
namespace {

using std::chrono::seconds;

TEST(DeviceEventTiming, AcceptsSixToNineHundredSecondsOfValidity) {
  const DeviceEventLimits limits;
  const std::int64_t now = 1'700'000'000;
  struct Case {
    std::int64_t ahead;
    bool accepted;
  };
  const Case cases[] = {{5, false}, {6, true}, {20, true}, {900, true}, {901, false}, {0, false}, {-10, false}};
  for (const Case& c : cases) EXPECT_EQ(validity_acceptable(now + c.ahead, now, limits), c.accepted) << c.ahead;
  EXPECT_FALSE(validity_acceptable(std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(),
                                   limits));
  EXPECT_FALSE(validity_acceptable(std::numeric_limits<std::int64_t>::min(), 0, limits));
}

TEST(DeviceEventTiming, RenewsFiveSecondsBeforeExpiryButNotWithinTheFirstSecond) {
  const DeviceEventLimits limits;
  EXPECT_EQ(renewal_delay(1020, 1000, limits), seconds(15));
  EXPECT_EQ(renewal_delay(1900, 1000, limits), seconds(895));
  EXPECT_EQ(renewal_delay(1006, 1000, limits), seconds(1));
  EXPECT_EQ(renewal_delay(1005, 1000, limits), seconds(1));
  EXPECT_EQ(renewal_delay(990, 1000, limits), seconds(1));
}

std::vector<std::int64_t> pauses_in_seconds(Backoff& backoff, int count, std::chrono::milliseconds lasted,
                                            bool long_wait = false) {
  std::vector<std::int64_t> out;
  for (int i = 0; i < count; ++i)
    out.push_back(std::chrono::duration_cast<seconds>(backoff.next_pause(lasted, long_wait, 0)).count());
  return out;
}

TEST(DeviceEventTiming, ShortFailuresDoubleUpToSixtySeconds) {
  const DeviceEventLimits limits;
  Backoff backoff(limits);
  EXPECT_EQ(pauses_in_seconds(backoff, 9, seconds(1)), (std::vector<std::int64_t>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
}

TEST(DeviceEventTiming, LongAttemptsAndRenewalsRestartTheSeries) {
  const DeviceEventLimits limits;
  Backoff backoff(limits);
  (void)pauses_in_seconds(backoff, 5, seconds(1));
  // An attempt that lasted 30 s counts as the first failure after a reset.
  EXPECT_EQ(pauses_in_seconds(backoff, 1, seconds(30)), std::vector<std::int64_t>{1});
  EXPECT_EQ(pauses_in_seconds(backoff, 2, seconds(29)), (std::vector<std::int64_t>{2, 4}));
  // A clean renewal, however short the connection, pauses 1 s.
  backoff.reset();
  EXPECT_EQ(pauses_in_seconds(backoff, 2, seconds(2)), (std::vector<std::int64_t>{1, 2}));
}

TEST(DeviceEventTiming, LongWaitReplacesTheBaseButStillCountsTheFailure) {
  const DeviceEventLimits limits;
  Backoff backoff(limits);
  EXPECT_EQ(pauses_in_seconds(backoff, 2, seconds(1), true), (std::vector<std::int64_t>{300, 300}));
  EXPECT_EQ(backoff.failed_attempts(), 2u);
  EXPECT_EQ(pauses_in_seconds(backoff, 1, seconds(1)), std::vector<std::int64_t>{4});
}

TEST(DeviceEventTiming, JitterIsTheRandomNumberModuloOneThousandInMilliseconds) {
  const DeviceEventLimits limits;
  struct Case {
    std::uint16_t random;
    std::int64_t extra_ms;
  };
  const Case cases[] = {{0, 0}, {999, 999}, {1000, 0}, {1234, 234}, {65535, 535}};
  for (const Case& c : cases) {
    Backoff backoff(limits);
    EXPECT_EQ(backoff.next_pause(seconds(0), false, c.random).count(), 1000 + c.extra_ms) << c.random;
  }
}

TEST(DeviceEventTiming, FailureCountSaturates) {
  DeviceEventLimits limits;
  limits.stable_attempt = std::chrono::milliseconds::max();
  Backoff backoff(limits);
  for (int i = 0; i < 100; ++i) (void)backoff.next_pause(seconds(0), false, 0);
  EXPECT_EQ(backoff.failed_attempts(), 100u);
  EXPECT_EQ(backoff.next_pause(seconds(0), false, 0), seconds(60));
}

}  // namespace
}  // namespace kavlud::device_events
