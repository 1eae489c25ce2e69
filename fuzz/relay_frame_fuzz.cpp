// Feeds arbitrary bytes to the opener of sealed frames, as a relay node or
// a peer could, and checks what it promises beyond not crashing: only a
// frame of the right shape gets past the malformed check, an opened frame's
// plaintext is 32 bytes shorter, the same frame never opens twice, and a
// rejected frame leaves the receiver as it was.
//
// The seeds are frames sealed with the keys below (fuzz/corpus/
// kavlud_fuzz_relay_frame, written by kavlud_fuzz_relay_frame_seeds).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kavlud/core/crypto/relay_cipher.hpp"
#include "relay_frame_fuzz_keys.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

struct Counter final : kavlud::core::RelayCryptoObserver {
  int replays = 0;
  int failures = 0;
  void replay_rejected() override { ++replays; }
  void decrypt_failed() override { ++failures; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kavlud::core::FrameOpenError;
  using kavlud::core::RelayCipher;
  const std::span<const std::uint8_t> frame(data, size);
  // A fresh receiver per input keeps runs independent of input order.
  RelayCipher receiver(kavlud::fuzz::kReceiverSendKey, kavlud::fuzz::kReceiverReceiveKey);
  Counter counter;

  const auto opened = kavlud::core::decrypt_relay_frame(receiver, frame, &counter);
  const bool shaped = size >= 32 &&
                      ((std::uint64_t{data[0]} << 24) | (std::uint64_t{data[1]} << 16) | (std::uint64_t{data[2]} << 8) |
                       data[3]) + 4 == size &&
                      data[4] == 0 && data[5] == 0 && data[6] == 0 && data[7] == 0;
  if (!opened) {
    require((opened.error() == FrameOpenError::Malformed) == !shaped);
    require(opened.error() != FrameOpenError::Replayed);  // nothing was accepted before
    require(counter.failures == (opened.error() == FrameOpenError::AuthenticationFailed ? 1 : 0));
    require(counter.replays == 0);
    require(receiver.highest_accepted_counter() == RelayCipher::kNoFrameAccepted);
    return 0;
  }
  require(shaped && opened->size() == size - 32 && counter.failures == 0 && counter.replays == 0);
  std::uint64_t nonce_counter = 0;
  for (std::size_t i = 8; i < 16; ++i) nonce_counter = (nonce_counter << 8) | data[i];
  require(receiver.highest_accepted_counter() == nonce_counter);

  const auto again = kavlud::core::decrypt_relay_frame(receiver, frame, &counter);
  require(!again && again.error() == FrameOpenError::Replayed && counter.replays == 1);
  require(receiver.highest_accepted_counter() == nonce_counter);
  return 0;
}
