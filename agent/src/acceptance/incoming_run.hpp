#pragma once
// The host's check for work the service has queued for this device: one
// run reconciles local sessions, polls the incoming list, hands the wake
// requests to a task of their own, brings the control permission of
// running host sessions in line, and then prompts, accepts unattended,
// rejoins or announces each incoming session. It reports nothing to its
// caller; what it cannot do is logged or left for the next run.

#include "acceptance/acceptance.hpp"
#include "api/client.hpp"
#include "wake_on_lan/wake_on_lan.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>

namespace kavlud::acceptance {

// At most this many wake requests of one poll are served, each with at most
// kMaxReportedMacs addresses; the rest is dropped with a log line.
inline constexpr std::size_t kMaxWakeRequestsPerPoll = 16;

struct IncomingRunEnvironment {
  std::shared_ptr<AcceptanceEnvironment> acceptance;
  // Brings the local sessions in line with the service before the poll;
  // empty: skipped.
  std::function<boost::asio::awaitable<void>(const api::ApiClient&)> reconcile_local_sessions;
  // Shows the main window for a prompt, even after a hidden start.
  std::function<void()> show_main_window;
  // Where wake packets go; the product's broadcast by default, a loopback
  // listener in tests.
  wake_on_lan::WakeSendOptions wake;
  // The served-request memory; null: the process's.
  std::shared_ptr<wake_on_lan::RecentWakeRequests> recent_wakes;
};

// The wake requests of one poll as they are served: at most
// kMaxWakeRequestsPerPoll, each with at most kMaxReportedMacs addresses.
[[nodiscard]] std::vector<records::WakeRequest> capped_wake_requests(std::vector<records::WakeRequest> requests);

// One run of the incoming check.
[[nodiscard]] boost::asio::awaitable<void> handle_incoming_sessions(std::shared_ptr<IncomingRunEnvironment> env);

}  // namespace kavlud::acceptance
