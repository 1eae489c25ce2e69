#pragma once
// Every time limit and bound of the parallel transport in one place; tests
// pass shortened ones.

#include <chrono>
#include <cstddef>

namespace kavlud::parallel_transport {

struct ParallelLimits {
  // Agreement wait of begin_parallel_transport: attempts, and the pause
  // between two of them.
  int agreement_attempts = 30;
  std::chrono::milliseconds agreement_pause{100};
  // The negotiation driver's period, and how long a setup may stay without a
  // choice once selection is allowed.
  std::chrono::milliseconds driver_period{300};
  std::chrono::milliseconds selection_limit{30'000};

  // Viewer candidates.
  std::chrono::milliseconds relay_connect{5'000};
  std::chrono::milliseconds relay_peer{45'000};
  std::chrono::milliseconds lan_connect{4'000};
  std::chrono::milliseconds lan_accept{4'000};
  std::chrono::milliseconds lan_deadline{10'000};
  std::chrono::milliseconds lan_wave_pause{200};
  std::size_t lan_wave_addresses = 16;
  std::chrono::milliseconds probe_tick{1'000};

  // Host candidates. The relay connect and its TLS handshake get a bound of
  // their own (the relay's pairing wait is bounded by `relay_peer`), and a
  // LAN control lane must show a frame sealed with the candidate's cipher
  // within `lane_proof` before it may carry the candidate.
  std::chrono::milliseconds host_relay_connect{15'000};
  std::chrono::milliseconds lane_proof{10'000};
};

}  // namespace kavlud::parallel_transport
