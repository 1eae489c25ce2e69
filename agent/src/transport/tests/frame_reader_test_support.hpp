#pragma once
// Shared by the frame reader tests: a pair of lane ciphers facing each other,
// a metrics recorder, and helpers that seal relay frames the way a peer's
// lane writer does.

#include "kavlud/core/crypto/relay_cipher.hpp"
#include "transport/frame.hpp"
#include "transport/frame_reader.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace kavlud::testing {

using Bytes = std::vector<std::uint8_t>;

struct LanePeers {
  LanePeers() {
    std::array<std::uint8_t, 32> a{};
    std::array<std::uint8_t, 32> b{};
    for (std::size_t i = 0; i < 32; ++i) {
      a[i] = static_cast<std::uint8_t>(i + 1);
      b[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    writer = std::make_shared<core::RelayCipher>(a, b);
    reader = std::make_shared<core::RelayCipher>(b, a);
  }
  // The writer's side seals, the reader's side opens.
  std::shared_ptr<core::RelayCipher> writer;
  std::shared_ptr<core::RelayCipher> reader;

  Bytes seal(std::uint8_t type, const Bytes& payload) const {
    return seal_plaintext(transport::encode_relay_frame(type, payload));
  }
  Bytes seal_plaintext(const Bytes& plaintext) const {
    const core::FrameBytes sealed = core::encrypt_relay_frame(*writer, plaintext);
    return Bytes(sealed.begin(), sealed.end());
  }
};

struct RecordingMetrics final : transport::LaneReadMetrics {
  void add_transport_bytes_received(std::uint64_t bytes) override { received += bytes; }
  void replay_rejected() override { ++replays; }
  void decrypt_failed() override { ++failures; }
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> replays{0};
  std::atomic<std::uint64_t> failures{0};
};

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A wire frame whose length field says `length` but which carries nothing
// beyond its first 4 bytes.
inline Bytes length_only(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

}  // namespace kavlud::testing
