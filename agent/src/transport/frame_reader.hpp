#pragma once
// Reading relay frames from a lane: every lane reader of the system (lane
// tasks, the host control loop, the viewer receive loop, the transport
// setup) takes its frames from read_relay_frame. Also the stop branch that
// every lane task waits on.

#include "common/watch.hpp"
#include "transport/sealed_frame.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace kavlud::transport {

// The reading side of a lane stream (plain TCP or TLS) as the frame reader
// sees it. Owned by the lane's task; used by one task at a time.
class LaneByteSource {
 public:
  virtual ~LaneByteSource() = default;
  // Reads at least one byte into `buffer` (never empty) and returns how many;
  // 0 once the peer has closed the stream; an error code when the read failed.
  virtual boost::asio::awaitable<std::expected<std::size_t, boost::system::error_code>> read_some(
      std::span<std::uint8_t> buffer) = 0;
};

// A LaneByteSource over any Asio stream (tcp::socket, an SSL stream, a read
// half). The stream must outlive the source.
template <typename Stream>
class AsioLaneSource final : public LaneByteSource {
 public:
  explicit AsioLaneSource(Stream& stream) noexcept : stream_(stream) {}

  boost::asio::awaitable<std::expected<std::size_t, boost::system::error_code>> read_some(
      std::span<std::uint8_t> buffer) override {
    auto [error, count] = co_await stream_.async_read_some(boost::asio::buffer(buffer.data(), buffer.size()),
                                                           boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error == boost::asio::error::eof) co_return std::size_t{0};
    if (error) co_return std::unexpected(error);
    co_return count;
  }

 private:
  Stream& stream_;
};

// One lane's reading state, kept by the lane's task for the life of the lane.
struct FrameReaderState {
  FrameReaderState(LaneByteSource& source, std::span<const std::uint8_t> already_read,
                   std::shared_ptr<core::RelayCipher> lane_cipher, LaneReadMetrics* lane_metrics)
      : stream(source), decoder(already_read), cipher(std::move(lane_cipher)), metrics(lane_metrics) {}

  LaneByteSource& stream;
  // The pending bytes: read but not consumed. They start with the bytes that
  // followed the relay's reply line, or empty on a lane the host accepted.
  LaneFrameDecoder decoder;
  std::shared_ptr<core::RelayCipher> cipher;  // its receiving side opens the frames
  LaneReadMetrics* metrics = nullptr;         // may be null
};

// The next relay frame of the lane, or nothing once the lane is finished: a
// read error, the end of the stream, a sealed length outside 28..4,194,337
// (checked before the frame's bytes are collected), a malformed sealed
// frame, or a plaintext that is not one relay frame. Replayed and
// undecryptable frames are dropped and reading goes on. Every sealed frame
// taken off the lane, dropped ones too, counts in transport_bytes_received.
// A lane that returned nothing is not to be read again.
[[nodiscard]] boost::asio::awaitable<std::optional<RelayFrame>> read_relay_frame(FrameReaderState& state);

// Completes when a lane task is to stop: at once when `stop` reads true,
// otherwise at its next change (whatever the new value) or when every sender
// is gone. A change the receiver has not yet observed counts. Throws
// operation_aborted when cancelled.
boost::asio::awaitable<void> wait_stop_signal(StopReceiver& stop);

}  // namespace kavlud::transport
