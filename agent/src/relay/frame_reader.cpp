#include "relay/frame_reader.hpp"

namespace kavlud {
namespace asio = boost::asio;

namespace {

// Appends one read of at most kLaneReadBlock bytes; false when the stream
// failed or ended.
asio::awaitable<bool> read_more(FrameReaderState& state) {
  const std::size_t before = state.pending.size();
  state.pending.resize(before + kLaneReadBlock);
  auto read = co_await state.stream.read_some(std::span(state.pending).subspan(before));
  const std::size_t got = read ? *read : 0;
  state.pending.resize(before + got);
  co_return got != 0;
}

}  // namespace

asio::awaitable<std::optional<RelayFrame>> read_relay_frame(FrameReaderState& state) {
  for (;;) {
    SealedFrameScan scan = scan_sealed_frame(state.pending);
    while (scan.status == SealedFrameScan::Status::need_header) {
      if (!co_await read_more(state)) co_return std::nullopt;
      scan = scan_sealed_frame(state.pending);
    }
    // The length is judged before the frame's bytes are gathered, so a bad
    // one never makes the buffer grow towards it.
    if (scan.status == SealedFrameScan::Status::out_of_bounds) co_return std::nullopt;
    while (scan.status == SealedFrameScan::Status::need_body) {
      if (!co_await read_more(state)) co_return std::nullopt;
      scan = scan_sealed_frame(state.pending);
    }

    const std::size_t wire_size = scan.wire_size;
    if (state.metrics) state.metrics->add_transport_bytes_received(wire_size);
    OpenedLaneFrame opened =
        open_lane_frame(*state.cipher, std::span(state.pending).first(wire_size), state.metrics);
    state.pending.erase(state.pending.begin(), state.pending.begin() + static_cast<std::ptrdiff_t>(wire_size));

    switch (opened.outcome) {
      case OpenedLaneFrame::Outcome::frame:
        co_return RelayFrame{opened.type, std::move(opened.payload)};
      case OpenedLaneFrame::Outcome::skipped:
        continue;
      case OpenedLaneFrame::Outcome::end:
        co_return std::nullopt;
    }
    co_return std::nullopt;
  }
}

asio::awaitable<void> wait_stop_signal(StopReceiver& stop) {
  if (stop.get()) co_return;
  (void)co_await stop.changed();
}

}  // namespace kavlud
