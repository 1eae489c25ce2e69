// The milestone marks keep the first moment only.

#include "metrics/session_metrics.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace kavlud::metrics {
namespace {

TEST(SessionMetrics, MarksKeepTheFirstMoment) {
  SessionMetrics metrics;
  EXPECT_FALSE(metrics.signaling_started());
  EXPECT_EQ(metrics.crypto_ready_unix_ms.load(), 0u);
  mark_signaling_connected(metrics);
  mark_crypto_ready(metrics);
  const auto started = metrics.signaling_started();
  const auto ready = metrics.crypto_ready_unix_ms.load();
  ASSERT_TRUE(started);
  EXPECT_NE(ready, 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  mark_signaling_connected(metrics);
  mark_crypto_ready(metrics);
  EXPECT_EQ(metrics.signaling_started(), started);
  EXPECT_EQ(metrics.crypto_ready_unix_ms.load(), ready);
}

}  // namespace
}  // namespace kavlud::metrics
