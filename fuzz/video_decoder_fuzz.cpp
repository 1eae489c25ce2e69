// Feeds arbitrary packets to one viewer decoder state, as a hostile host
// could, with a small picture limit. The input is a sequence of packets,
// each a 16-bit big-endian length and that many bytes, so fuzzing reaches
// the paths that build on an earlier picture and reuse a decoder context.
// Beyond not crashing it checks what the decoder promises: an answer is
// within the limits and holds exactly width x height x 4 bytes, and the
// state's picture always matches its size.

#include "remote_view/video_decoder.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kavlud::remote_view;
  const DecoderLimits limits{.max_side = 64, .max_pixels = 64 * 48};
  VideoDecoderState state(limits);
  std::span<const std::uint8_t> input(data, size);
  for (int packets = 0; packets < 16 && input.size() >= 2; ++packets) {
    const std::size_t length = std::min<std::size_t>((std::size_t{input[0]} << 8) | input[1], input.size() - 2);
    const auto packet = input.subspan(2, length);
    input = input.subspan(2 + length);
    const std::uint32_t before = state.last_frame_id();
    const auto frame = decode_video_packet(state, packet);
    if (frame) {
      require(frame_size_allowed(limits, frame->width, frame->height));
      require(frame->rgba.size() == std::size_t{frame->width} * frame->height * 4);
      require(frame_id_accepted(state.last_frame_id(), before));
    } else {
      require(state.last_frame_id() == before);
    }
    require(state.frame_rgba().size() == std::size_t{state.frame_width()} * state.frame_height() * 4);
  }
  return 0;
}
