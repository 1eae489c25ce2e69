#pragma once
// One session through the test relay node, as the loopback tests of the
// session sides run it: the node (asking for the session's join token), a
// runtime, the session's two cipher ends and its paired control lanes.

#include "relay_node.hpp"

#include "common/runtime.hpp"
#include "transport/tests/lane_test_support.hpp"
#include "transport/tests/paired_control_lanes.hpp"

#include <string>
#include <utility>

namespace kavlud::lane_test {

struct RelayPairedSession {
  RelayPairedSession(const std::string& session, const std::string& token)
      : lanes(pair(node, runtime, session, token)) {}

  // Destroyed in the order a test's own locals were: the lanes first, the
  // node last.
  test_service::TestRelayNode node;
  Runtime runtime{RuntimeOptions{.worker_threads = 2}};
  SessionKeys keys;
  std::pair<transport::OpenedLane, transport::OpenedLane> lanes;
  transport::OpenedLane& host_lane = lanes.first;
  transport::OpenedLane& viewer_lane = lanes.second;

 private:
  static std::pair<transport::OpenedLane, transport::OpenedLane> pair(test_service::TestRelayNode& node,
                                                                      Runtime& runtime, const std::string& session,
                                                                      const std::string& token) {
    node.require_token(session, token);
    return runtime.block_on(
        pair_control_lanes(transport::RelayTarget{"127.0.0.1", node.port(), false}, session, token));
  }
};

}  // namespace kavlud::lane_test
