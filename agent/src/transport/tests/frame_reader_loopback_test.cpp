#include "transport/frame_reader.hpp"

#include "common/runtime.hpp"
#include "transport/lane_socket.hpp"
#include "transport/tests/frame_reader_test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <vector>

namespace kavlud::transport {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::Bytes;
using testing::concat;
using testing::LanePeers;
using testing::RecordingMetrics;

// A connected pair of TCP sockets on 127.0.0.1.
struct SocketPair {
  explicit SocketPair(asio::io_context& io) : writer(io), reader(io) {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    writer.connect(acceptor.local_endpoint());
    acceptor.accept(reader);
  }
  tcp::socket writer;
  tcp::socket reader;
};

TEST(FrameReaderLoopback, ReadsFramesFromARealLane) {
  Runtime runtime(RuntimeOptions{2, 2});
  testing::LanePeers peers;
  testing::RecordingMetrics metrics;
  SocketPair pair(runtime.io_context());
  tune_lane_socket(pair.reader.native_handle(), "video-0");
  tune_lane_socket(pair.writer.native_handle(), "video-0");

  std::vector<Bytes> payloads = {{}, Bytes(1, 'a'), Bytes(65'536, 'b'), Bytes(kMaxRelayPayload, 'c'), Bytes(3, 'd')};
  Bytes wire;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    wire = testing::concat({wire, peers.seal(static_cast<std::uint8_t>(FRAME_VIDEO + i), payloads[i])});
  }
  Bytes replay = peers.seal(FRAME_KEEPALIVE, {});
  wire = testing::concat({wire, replay, replay, peers.seal(FRAME_INPUT_STATUS, {'o', 'k'})});

  auto read_all = [&]() -> asio::awaitable<std::vector<RelayFrame>> {
    AsioLaneSource<tcp::socket> source(pair.reader);
    FrameReaderState state(source, {}, peers.reader, &metrics);
    std::vector<RelayFrame> frames;
    while (auto frame = co_await read_relay_frame(state)) frames.push_back(std::move(*frame));
    co_return frames;
  };
  auto frames = asio::co_spawn(asio::make_strand(runtime.executor()), read_all(), asio::use_future);

  // Written from a plain thread in uneven pieces, then closed.
  std::size_t at = 0;
  std::size_t step = 1;
  while (at < wire.size()) {
    const std::size_t n = std::min(step, wire.size() - at);
    asio::write(pair.writer, asio::buffer(wire.data() + at, n));
    at += n;
    step = step * 7 + 3;
  }
  pair.writer.shutdown(tcp::socket::shutdown_send);

  const std::vector<RelayFrame> got = frames.get();
  ASSERT_EQ(got.size(), payloads.size() + 2);
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    EXPECT_EQ(got[i].type, FRAME_VIDEO + i);
    EXPECT_EQ(got[i].payload, payloads[i]);
  }
  EXPECT_EQ(got[payloads.size()].type, FRAME_KEEPALIVE);
  EXPECT_EQ(got.back().type, FRAME_INPUT_STATUS);
  EXPECT_EQ(metrics.replays, 1u);
  EXPECT_EQ(metrics.received, wire.size());
}

TEST(FrameReaderLoopback, AResetConnectionEndsTheLane) {
  Runtime runtime(RuntimeOptions{2, 2});
  testing::LanePeers peers;
  SocketPair pair(runtime.io_context());
  const Bytes sealed = peers.seal(FRAME_KEEPALIVE, {});
  asio::write(pair.writer, asio::buffer(sealed.data(), 10));  // part of a frame
  pair.writer.set_option(asio::socket_base::linger(true, 0));
  pair.writer.close();  // an abortive close: the reader sees a reset or the end

  auto read_one = [&]() -> asio::awaitable<std::optional<RelayFrame>> {
    AsioLaneSource<tcp::socket> source(pair.reader);
    FrameReaderState state(source, {}, peers.reader, nullptr);
    co_return co_await read_relay_frame(state);
  };
  EXPECT_FALSE(runtime.block_on(read_one()));
}

}  // namespace
}  // namespace kavlud::transport
