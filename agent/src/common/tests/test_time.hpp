#pragma once
// How long a test waits for another thread or process to get somewhere.
// A test waits for the state it checks, with a limit that only a hang
// reaches; a busy machine or a slowed-down build (a sanitizer's) stretches
// the limit by KAVLUD_TEST_TIME_SCALE, a whole number from 1 (the default).
// A time bound of the product under test keeps its value: only the test's
// own wait grows.

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace kavlud::testing {

// KAVLUD_TEST_TIME_SCALE, at least 1.
inline int time_scale() {
  const char* text = std::getenv("KAVLUD_TEST_TIME_SCALE");
  const int value = text ? std::atoi(text) : 1;
  return value < 1 ? 1 : value;
}

// `limit` stretched by time_scale().
template <class Rep, class Period>
auto scaled(std::chrono::duration<Rep, Period> limit) {
  return limit * time_scale();
}

// Polls `done` until it holds or `limit` (times time_scale()) passes;
// returns done(). (Named apart from the suites' own eventually() helpers,
// which unity builds may put in the same translation unit.)
inline bool eventually_within(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5'000)) {
  const auto until = std::chrono::steady_clock::now() + scaled(limit);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

}  // namespace kavlud::testing
