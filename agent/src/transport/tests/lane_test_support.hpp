#pragma once
// Shared pieces of the lane tests: a session's two cipher ends, counting
// metrics and a helper that runs a coroutine to completion on a runtime.

#include "common/runtime.hpp"
#include "transport/lane_run.hpp"

#include "kavlud/core/crypto/relay_cipher.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

namespace kavlud::lane_test {

// The two ends of one session; another `salt` gives another key pair.
struct SessionKeys {
  explicit SessionKeys(std::uint8_t salt = 0) {
    std::array<std::uint8_t, 32> a{}, b{};
    for (std::size_t i = 0; i < 32; ++i) {
      a[i] = static_cast<std::uint8_t>(3 * i + 1 + salt);
      b[i] = static_cast<std::uint8_t>(0x55 ^ (i + salt));
    }
    host = std::make_shared<core::RelayCipher>(a, b);
    viewer = std::make_shared<core::RelayCipher>(b, a);
  }
  std::shared_ptr<core::RelayCipher> host;
  std::shared_ptr<core::RelayCipher> viewer;
};

struct CountingMetrics final : transport::LaneTrafficMetrics {
  void add_transport_bytes_received(std::uint64_t n) override { received += n; }
  void add_transport_bytes_sent(std::uint64_t n) override { sent += n; }
  void replay_rejected() override { ++replays; }
  void decrypt_failed() override { ++failures; }
  std::atomic<std::uint64_t> received{0}, sent{0}, replays{0}, failures{0};
};

// How much longer a slowed-down run (a sanitizer build) may take to notice
// an event: KAVLUD_TEST_TIME_SCALE, a whole number from 1 (the default).
inline int time_scale() {
  const char* text = std::getenv("KAVLUD_TEST_TIME_SCALE");
  const int value = text ? std::atoi(text) : 1;
  return value < 1 ? 1 : value;
}

// Polls `done` until it holds or `limit` (times time_scale()) passes.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5'000)) {
  const auto until = std::chrono::steady_clock::now() + limit * time_scale();
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

// Short limits for tests. The waits for something to happen grow with
// time_scale(); the periods (ticks, back-off) do not.
inline transport::LaneLimits quick_limits() {
  using std::chrono::milliseconds;
  const int scale = time_scale();
  return transport::LaneLimits{.tick = milliseconds(20),
                               .silence = milliseconds(120) * scale,
                               .backoff_base = milliseconds(5),
                               .pairing_timeout = milliseconds(3'000) * scale,
                               .hello_timeout = milliseconds(200) * scale,
                               .proof = milliseconds(400) * scale,
                               .direct_connect = milliseconds(500) * scale};
}

}  // namespace kavlud::lane_test
