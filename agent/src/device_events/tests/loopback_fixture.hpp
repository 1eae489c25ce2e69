#pragma once
// The device event channel of the local test service over TLS (the service
// fixture of the API tests), with the stream's limits cut to milliseconds.

#include "api/tests/loopback_fixture.hpp"
#include "common/runtime.hpp"
#include "common/tests/test_time.hpp"
#include "device_events/stream.hpp"
#include "service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace kavlud::device_events::testing {

using namespace std::chrono_literals;

// Polls `done` until it holds or `limit` (stretched by KAVLUD_TEST_TIME_SCALE)
// passes; returns whether it held.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + kavlud::testing::scaled(limit);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class DeviceEventsLoopback : public api::testing::LoopbackTest {
 protected:
  void SetUp() override {
    api::testing::LoopbackTest::SetUp();
    if (HasFatalFailure()) return;
    device = service->add_device("Events");
  }

  [[nodiscard]] DeviceEventTarget target() const {
    return DeviceEventTarget{service->base_url(), device.token, device.id};
  }

  // Limits a test runs through in well under a second.
  static DeviceEventOptions short_options() {
    DeviceEventOptions options;
    DeviceEventLimits& l = options.limits;
    l.connect_timeout = 2s;
    l.auth_send_timeout = 1s;
    l.ready_timeout = 1s;
    l.ping_period = 40ms;
    l.ping_send_timeout = 1s;
    l.silence_limit = 400ms;
    l.stable_attempt = 30s;
    l.backoff_unit = 10ms;
    l.backoff_cap = 60ms;
    l.long_wait = 10s;
    l.jitter_unit = 0ms;
    l.check_period_live = 10s;
    l.check_period_idle = 50ms;
    options.api_limits.connect_timeout = 1500ms;
    options.api_limits.request_timeout = 3000ms;
    options.random = [] { return std::uint16_t{0}; };
    return options;
  }

  [[nodiscard]] std::size_t credential_requests() const {
    std::size_t count = 0;
    for (const auto& r : service->requests())
      if (r.method == "GET" && r.path == "/api/devices/events") ++count;
    return count;
  }
  [[nodiscard]] std::size_t connections() const { return service->device_events().connections().size(); }

  test_service::DeviceFixture device;
};

}  // namespace kavlud::device_events::testing
