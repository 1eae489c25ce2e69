#pragma once
// A test service on 127.0.0.1 with its own authority trusted through the
// test seam, and a runtime to await requests on.

#include "api/client.hpp"
#include "common/runtime.hpp"
#include "service.hpp"
#include "tls/test_trust.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace kavlud::api::testing {

class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Proxy settings of the machine must not take loopback traffic elsewhere.
    ::setenv("NO_PROXY", "*", 1);
    ::setenv("no_proxy", "*", 1);
    auto started = test_service::TestService::start();
    ASSERT_TRUE(started) << started.error();
    service = std::move(*started);
    ASSERT_TRUE(tls::add_test_trust_anchor(service->certificates().ca_pem));
    runtime = std::make_unique<Runtime>(RuntimeOptions{2, 4});
  }

  void TearDown() override {
    runtime.reset();
    if (service) service->stop();
    tls::clear_test_trust_anchors();
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime->block_on(std::move(task));
  }

  // A client of the service with short limits, so no test waits long.
  [[nodiscard]] ApiClient client(std::optional<std::string> token, ApiLimits limits = short_limits()) const {
    return new_api_client(service->base_url(), std::move(token), limits);
  }

  // Short, and longer by KAVLUD_TEST_TIME_SCALE in a slowed-down run (a
  // sanitizer build).
  static ApiLimits short_limits() {
    const int scale = time_scale();
    ApiLimits limits;
    limits.connect_timeout = std::chrono::milliseconds(1500) * scale;
    limits.request_timeout = std::chrono::milliseconds(3000) * scale;
    return limits;
  }

  // KAVLUD_TEST_TIME_SCALE, at least 1.
  static int time_scale() {
    const char* scale_text = std::getenv("KAVLUD_TEST_TIME_SCALE");
    return scale_text ? std::max(1, std::atoi(scale_text)) : 1;
  }

  std::unique_ptr<test_service::TestService> service;
  std::unique_ptr<Runtime> runtime;
};

}  // namespace kavlud::api::testing
