#pragma once
// The task of a viewer's candidate: it runs on the runtime, where the lane
// it opens must stay usable after the task hands it over (the probe's video
// decoding goes to the blocking pool, so it never holds up the runtime's
// workers). Its handle can abort it and wait for its one result.

#include "common/runtime.hpp"
#include "common/watch.hpp"
#include "metrics/session_metrics.hpp"
#include "transport/lane_run.hpp"
#include "transport/lane_stream.hpp"
#include "viewer_session/viewer_receive.hpp"
#include "displays/display_gate.hpp"

#include "kavlud/core/crypto/relay_cipher.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavlud::parallel_transport {

// The session metrics as the transports see them: the marks, the lane
// counters and the viewer's counters. A viewer's candidate gets a fresh set;
// the host's candidates share the session's.
struct TransportMetrics {
  std::shared_ptr<metrics::SessionMetrics> session;
  std::shared_ptr<transport::LaneTrafficMetrics> traffic;  // may be null
  std::shared_ptr<viewer_session::ViewerCounters> viewer;       // may be null on the host
};

// A probe's decoded picture.
struct ProbeFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // RGBA
};

// What a selected candidate's task hands to the activation.
struct CandidateHandover {
  std::vector<std::uint8_t> received;  // read and not yet taken as frames
  std::optional<ProbeFrame> last_frame;
  std::optional<nlohmann::json> last_display_event;
  transport::LaneStreamPtr lane;
  std::shared_ptr<core::RelayCipher> cipher;
  TransportMetrics metrics;
  std::shared_ptr<displays::DisplayGate> gate;
};

using CandidateResult = std::expected<CandidateHandover, std::string>;

class CandidateTaskHandle {
 public:
  CandidateTaskHandle() = default;

  // Runs `task` on a strand of `runtime` until it ends.
  static CandidateTaskHandle start(Runtime& runtime, std::function<boost::asio::awaitable<CandidateResult>()> task);

  // Cancels the task at its current wait; it then ends with an error and
  // drops whatever it had opened. Any thread; never blocks.
  void abort() const;
  // Waits for the task's result (taken once: a second join answers an
  // error). A task that was aborted or failed answers its failure's text.
  [[nodiscard]] boost::asio::awaitable<CandidateResult> join() const;
  [[nodiscard]] bool is_finished() const;
  explicit operator bool() const noexcept { return state_ != nullptr; }
  friend bool operator==(const CandidateTaskHandle&, const CandidateTaskHandle&) = default;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kavlud::parallel_transport
