#include "transport/frame_reader.hpp"

namespace kavlud::transport {
namespace asio = boost::asio;

asio::awaitable<std::optional<RelayFrame>> read_relay_frame(FrameReaderState& state) {
  RelayFrame frame;
  for (;;) {
    switch (state.decoder.next(*state.cipher, state.metrics, frame)) {
      case LaneFrameDecoder::Step::frame:
        co_return frame;
      case LaneFrameDecoder::Step::end:
        co_return std::nullopt;
      case LaneFrameDecoder::Step::need_bytes:
        break;
    }
    const std::span<std::uint8_t> room = state.decoder.prepare_read();
    std::expected<std::size_t, boost::system::error_code> read{0};
    try {
      read = co_await state.stream.read_some(room);
    } catch (...) {
      state.decoder.commit_read(0);  // a cancelled read leaves the pending bytes as they were
      throw;
    }
    const std::size_t got = read ? *read : 0;
    state.decoder.commit_read(got);
    if (got == 0) co_return std::nullopt;  // read error or end of stream
  }
}

asio::awaitable<void> wait_stop_signal(StopReceiver& stop) {
  if (stop.get()) co_return;
  (void)co_await stop.changed();
}

}  // namespace kavlud::transport
