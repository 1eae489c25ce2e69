// The listener of a replaced peer: which payloads drop which parallel setup,
// restart the host relay or begin the parallel transport.

#include "sessions/peer_replaced.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavlud::sessions {
namespace {

TEST(PeerReplaced, PayloadTable) {
  struct Case {
    const char* payload;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {R"({"peer_replaced":true,"session_id":"s-1","role":"initiator"})", {"remove s-1"}},
      {R"({"peer_replaced":true,"session_id":"s-1","role":"target"})", {"remove s-1", "restart s-1"}},
      {R"({"peer_replaced":true,"role":"target"})", {"remove *"}},
      {R"({"peer_replaced":true,"session_id":"s-1","role":"target","parallel_transport_v1":true})",
       {"remove s-1", "restart s-1", "parallel s-1"}},
      {R"({"parallel_transport_v1":true,"session_id":"s-2"})", {"parallel s-2"}},
      {R"({"parallel_transport_v1":true})", {}},
      {R"({"peer_replaced":"yes","session_id":"s-1","role":"target"})", {}},
      {R"({"peer_replaced":true,"session_id":7,"role":"target"})", {"remove *"}},
      {R"(["peer_replaced"])", {}},
      {R"(null)", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> calls;
    SessionEnvironment env;
    env.viewer_transport.remove_parallel_setup = [&](const std::optional<std::string>& id) {
      calls.push_back("remove " + id.value_or("*"));
    };
    env.peer_replaced.restart_host_relay_after_reload = [&](const std::string& id) { calls.push_back("restart " + id); };
    env.peer_replaced.begin_parallel_transport = [&](const std::string& id) { calls.push_back("parallel " + id); };
    on_peer_replaced(env, nlohmann::json::parse(c.payload));
    EXPECT_EQ(calls, c.calls) << c.payload;
  }
}

}  // namespace
}  // namespace kavlud::sessions
