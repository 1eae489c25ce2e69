// Feeds arbitrary bytes to what reads a lane, as a relay node or a peer
// could send them: the hello-line parser and lane-name check of the
// accepting side, the relay-frame parser, and the lane decoder that finds,
// opens and checks sealed frames in a byte stream that arrives in pieces.
// Beyond not crashing it checks that an admitted hello names a real lane and
// device, that a parsed frame re-encodes to its bytes, and that the decoder
// never holds more than one read beyond what the peer actually sent.
//
// Layout: byte 0 chooses how the rest is cut into reads; the rest is the
// lane's byte stream, sealed with the keys of relay_frame_fuzz_keys.hpp
// (seeds written by kavlud_fuzz_lane_stream_seeds).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "kavlud/core/crypto/relay_cipher.hpp"
#include "transport/frame.hpp"
#include "transport/lane.hpp"
#include "transport/sealed_frame.hpp"
#include "relay_frame_fuzz_keys.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

struct Counter final : kavlud::transport::LaneReadMetrics {
  std::uint64_t received = 0;
  void add_transport_bytes_received(std::uint64_t bytes) override { received += bytes; }
  void replay_rejected() override {}
  void decrypt_failed() override {}
};

void check_hello(std::string_view text) {
  if (kavlud::transport::check_lane_name(text)) {
    require(text == "control" || ((text.starts_with("video-") || text.starts_with("file-")) && text.size() <= 7));
  }
  for (std::string_view session : {std::string_view("S1"), std::string_view("")}) {
    const auto hello = kavlud::transport::parse_lane_hello(text, session);
    if (!hello) continue;
    require(text.find("KAVLUD/2") != std::string_view::npos);
    require(kavlud::transport::check_lane_name(hello->lane));
    require(!hello->device.empty());
    require(text.find(hello->device) != std::string_view::npos);
  }
}

void check_relay_frame(std::span<const std::uint8_t> bytes) {
  const auto frame = kavlud::transport::parse_relay_frame(bytes);
  if (!frame) return;
  require(frame->payload.size() <= kavlud::transport::kMaxRelayPayload);
  const auto again = kavlud::transport::encode_relay_frame(frame->type, frame->payload);
  require(again.size() == bytes.size() && std::memcmp(again.data(), bytes.data(), bytes.size()) == 0);
}

void check_decoder(std::uint8_t cut, std::span<const std::uint8_t> stream) {
  kavlud::core::RelayCipher receiver(kavlud::fuzz::kReceiverSendKey, kavlud::fuzz::kReceiverReceiveKey);
  Counter counter;
  kavlud::transport::LaneFrameDecoder decoder;
  const std::size_t step = 1 + std::size_t{cut} * 67;
  std::size_t fed = 0;
  std::uint64_t taken = 0;
  kavlud::transport::RelayFrame frame;
  for (;;) {
    const auto result = decoder.next(receiver, &counter, frame);
    if (result == kavlud::transport::LaneFrameDecoder::Step::end) break;
    if (result == kavlud::transport::LaneFrameDecoder::Step::frame) {
      require(frame.payload.size() <= kavlud::transport::kMaxRelayPayload);
      continue;
    }
    if (fed == stream.size()) break;  // the peer closed
    const auto room = decoder.prepare_read();
    // One block, or while a longer frame is gathered no more than is pending.
    require(room.size() >= kavlud::transport::kLaneReadBlock);
    require(room.size() <= std::max(kavlud::transport::kLaneReadBlock, decoder.pending().size()));
    const std::size_t n = std::min({step, room.size(), stream.size() - fed});
    std::memcpy(room.data(), stream.data() + fed, n);
    decoder.commit_read(n);
    fed += n;
    // Never more than what arrived, and the buffer stays near it.
    require(decoder.pending().size() <= fed);
    require(decoder.capacity() <= 2 * (fed + kavlud::transport::kLaneReadBlock));
  }
  taken = counter.received;
  require(taken + decoder.pending().size() <= fed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  check_hello(std::string_view(reinterpret_cast<const char*>(data), size));
  check_relay_frame(input);
  if (size > 0) check_decoder(data[0], input.subspan(1));
  return 0;
}
