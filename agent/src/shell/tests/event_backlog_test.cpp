#include "shell/event_backlog.hpp"

#include <gtest/gtest.h>

namespace kavlud::shell {
namespace {

// The queue to the GTK thread under a flood: full by count or by bytes, the
// newcomer is refused and counted; places come back as events are delivered.
TEST(EventBacklog, RefusesTheNewcomerOnceFullAndTakesAgainAsEventsGo) {
  struct Case {
    EventBacklogLimits limits;
    std::size_t event_bytes;
    std::size_t fits;
  };
  const Case cases[] = {
      {{4, 1'000}, 10, 4},     // the count is the bound
      {{100, 1'000}, 300, 3},  // the bytes are
  };
  for (const Case& c : cases) {
    EventBacklog backlog(c.limits);
    std::size_t taken = 0;
    for (int i = 0; i < 2'000; ++i) taken += backlog.take(c.event_bytes) ? 1U : 0U;
    EXPECT_EQ(taken, c.fits);
    EXPECT_EQ(backlog.refused(), 2'000 - c.fits);
    EXPECT_LE(backlog.queued_bytes(), c.limits.bytes);
    backlog.give_back(c.event_bytes);
    EXPECT_TRUE(backlog.take(c.event_bytes));
    EXPECT_FALSE(backlog.take(c.event_bytes));
    for (std::size_t i = 0; i < c.fits; ++i) backlog.give_back(c.event_bytes);
    EXPECT_EQ(backlog.queued_events(), 0U);
    EXPECT_EQ(backlog.queued_bytes(), 0U);
  }
  // One event alone always goes, however large.
  EventBacklog backlog({4, 1'000});
  EXPECT_TRUE(backlog.take(5'000));
  EXPECT_FALSE(backlog.take(1));
}

}  // namespace
}  // namespace kavlud::shell
