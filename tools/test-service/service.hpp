#pragma once
// The local stand-in for the Kavlud service: a real HTTP(S) server on
// 127.0.0.1 that serves the REST API from memory, records every request and
// lets tests script answers and faults per route.
//
// In-process: TestService::start() runs it on a thread of its own; tests
// inspect requests(), script() answers and reach the state. The executable
// kavlud-test-service wraps the same class.

#include "device_events_channel.hpp"
#include "http_exchange.hpp"
#include "relay_node.hpp"
#include "signaling_hub.hpp"
#include "state.hpp"
#include "test_ca.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kavlud::test_service {

struct ServiceOptions {
  // 0 picks a free port. 8090 is refused: that address means production to
  // the agent's platform profile.
  std::uint16_t port = 0;
  bool tls = true;
  // Made afresh when absent (TLS only).
  std::optional<TestCertificates> certificates;
  // Runs a relay node of the service's own (plain TCP on 127.0.0.1): every
  // session made from then on names its port in both relays, and the node
  // asks each lane for the session's join token.
  bool relay_node = false;
  // The update host's files: GET /download/<name> answers the file <name>
  // of this folder (plain names only), as the update manifest host serves
  // its manifest and packages.
  std::optional<std::filesystem::path> downloads;
};

// A device registered straight into the state, for tests that need a token.
struct DeviceFixture {
  std::string id;
  std::string kavlud_id;
  std::string token;
};

class TestService {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<TestService>, std::string> start(ServiceOptions options = {});
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;
  ~TestService();

  // Stops serving and joins the thread; open connections are dropped.
  void stop();

  [[nodiscard]] std::uint16_t port() const noexcept;
  // "https://127.0.0.1:<port>" (or http).
  [[nodiscard]] std::string base_url() const;
  // The authority and server certificate in use (empty for plain HTTP).
  [[nodiscard]] const TestCertificates& certificates() const noexcept;

  // Every request so far, in arrival order, scripted ones included.
  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  void clear_requests();

  // The next `times` requests (every one for times < 0) with this method and
  // path get `answer` instead of the service's own. In `path`, a segment "*"
  // matches any one segment; the query is not compared. Earlier scripts win.
  void script(std::string method, std::string path, Answer answer, int times = 1);
  void clear_scripts();

  // While set, HTTPS connections are accepted but never answer the TLS hello.
  void set_stall_handshakes(bool stall);

  // Runs `fn(ServiceState&)` under the service's lock.
  template <class F>
  auto with_state(F&& fn) {
    std::lock_guard lock(mutex_);
    return fn(state_);
  }

  [[nodiscard]] DeviceFixture add_device(const std::string& name);

  // The signaling channels behind "/ws": frames, connections and faults.
  [[nodiscard]] SignalingHub& signaling();
  // The join token `channel` requires from now on (empty: none), in place
  // of the one of the session whose signaling channel it is.
  void set_signaling_token(const std::string& channel, const std::string& token);

  // The device event channel behind "/api/devices/events/ws": its
  // behaviour, its connections and the frames tests push.
  [[nodiscard]] DeviceEventChannel& device_events();

  // The service's relay node; null unless the options asked for it.
  [[nodiscard]] TestRelayNode* relay();

  // The answer to one request: scripts, then the service's own routes.
  [[nodiscard]] Answer handle(const RecordedRequest& request);

 private:
  struct Impl;
  TestService();

  struct Script {
    std::string method;
    std::string path;
    Answer answer;
    int remaining;
  };

  mutable std::mutex mutex_;
  ServiceState state_;
  std::vector<RecordedRequest> requests_;
  std::vector<Script> scripts_;
  std::map<std::string, std::string> signaling_tokens_;
  std::optional<std::filesystem::path> downloads_;
  TestCertificates certificates_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavlud::test_service
