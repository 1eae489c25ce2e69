// A TLS lane used as a session uses its control lane: the reading task and
// the writing task of one lane run on different runtimes (different threads,
// different io_contexts), both directions at once. Every frame has to arrive
// whole and in order, and a read raced against a timer on the other runtime
// has to give way and leave the lane usable.

#include "transport/frame.hpp"
#include "transport/frame_reader.hpp"
#include "transport/lane.hpp"
#include "transport/lane_connect.hpp"
#include "transport/tests/lane_test_support.hpp"
#include "transport/tests/paired_control_lanes.hpp"

#include "relay_node.hpp"
#include "tls/test_trust.hpp"

#include "common/runtime.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kavlud::transport {
namespace {

namespace asio = boost::asio;
using namespace lane_test;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test_service::TestRelayNode;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kSession = "s-tls";

// Frame `index` of a direction: its length and bytes follow from the index,
// so the reader can check each one without a copy of the sender's list.
Bytes payload_of(std::size_t index, std::uint8_t direction) {
  Bytes payload((index * 7919) % 6'000 + 1);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(index + i + direction);
  return payload;
}

struct Direction {
  std::uint8_t tag = 0;
  std::atomic<std::size_t> written{0};
  std::atomic<std::size_t> read{0};
  std::atomic<bool> write_failed{false};
  std::atomic<bool> mismatch{false};
  std::atomic<bool> lane_ended{false};
};

asio::awaitable<void> write_frames(std::shared_ptr<LaneStream> stream, std::shared_ptr<core::RelayCipher> cipher,
                                   std::size_t count, Direction& direction) {
  for (std::size_t i = 0; i < count; ++i) {
    const RelayFrameBytes frame = encode_relay_frame(FRAME_INPUT, payload_of(i, direction.tag));
    const core::FrameBytes sealed = core::encrypt_relay_frame(*cipher, frame);
    const std::span<const std::uint8_t> bytes(sealed.data(), sealed.size());
    auto written = co_await stream->write_all(bytes);
    if (!written) {
      direction.write_failed = true;
      co_return;
    }
    direction.written.fetch_add(1);
  }
}

asio::awaitable<void> read_frames(std::shared_ptr<LaneStream> stream, Bytes pending,
                                  std::shared_ptr<core::RelayCipher> cipher, std::size_t count, Direction& direction) {
  FrameReaderState reader(*stream, pending, std::move(cipher), nullptr);
  for (std::size_t i = 0; i < count; ++i) {
    std::optional<RelayFrame> frame = co_await read_relay_frame(reader);
    if (!frame) {
      direction.lane_ended = true;
      co_return;
    }
    if (frame->type != FRAME_INPUT || frame->payload != payload_of(i, direction.tag)) {
      direction.mismatch = true;
      co_return;
    }
    direction.read.fetch_add(1);
  }
}

// A read with nothing to read, raced against a short timer: the timer wins,
// the read is cancelled (else the race would never end), and the next read
// gets the frame the peer writes afterwards.
asio::awaitable<std::string> race_read_then_read(std::shared_ptr<LaneStream> stream, Bytes pending,
                                                 std::shared_ptr<core::RelayCipher> cipher,
                                                 std::shared_ptr<std::atomic<bool>> raced) {
  FrameReaderState reader(*stream, pending, std::move(cipher), nullptr);
  asio::steady_timer timer(co_await asio::this_coro::executor, 30ms);
  auto read = read_relay_frame(reader);
  auto wait = timer.async_wait(asio::use_awaitable);
  auto outcome = co_await (std::move(read) || std::move(wait));
  if (outcome.index() != 1) co_return std::string("the read won the race");
  raced->store(true);
  std::optional<RelayFrame> frame = co_await read_relay_frame(reader);
  if (!frame) co_return std::string("the lane ended after the cancelled read");
  co_return std::string(frame->payload.begin(), frame->payload.end());
}

class TlsLaneAcrossRuntimes : public ::testing::Test {
 protected:
  // One CA for every test of the process: the TLS client configuration is
  // built once, with the anchors known at its first use.
  static void SetUpTestSuite() {
    if (certs_) return;  // a repeated run keeps the first one
    auto certs = test_service::make_test_certificates();
    ASSERT_TRUE(certs) << certs.error();
    ASSERT_TRUE(tls::add_test_trust_anchor(certs->ca_pem));
    certs_ = std::move(*certs);
  }

  void SetUp() override {
    ASSERT_TRUE(certs_);
    node_ = std::make_unique<test_service::TestRelayNode>(test_service::RelayNodeOptions{.tls = *certs_});
    node_->require_token(kSession, "tok-tls");
    auto [host, viewer] = first_.block_on(
        lane_test::pair_control_lanes(RelayTarget{"127.0.0.1", node_->port(), true}, kSession, "tok-tls"));
    host_ = std::shared_ptr<LaneStream>(std::move(host.stream));
    viewer_ = std::shared_ptr<LaneStream>(std::move(viewer.stream));
    host_pending_ = std::move(host.pending);
    viewer_pending_ = std::move(viewer.pending);
  }
  void TearDown() override {
    if (host_) host_->close();
    if (viewer_) viewer_->close();
  }

  static inline std::optional<test_service::TestCertificates> certs_;
  lane_test::SessionKeys keys_;
  std::unique_ptr<test_service::TestRelayNode> node_;
  // The lanes' sockets belong to the first runtime; the second one stands in
  // for the viewer's own thread.
  Runtime first_{RuntimeOptions{.worker_threads = 2}};
  Runtime second_{RuntimeOptions{.worker_threads = 2}};
  std::shared_ptr<LaneStream> host_;
  std::shared_ptr<LaneStream> viewer_;
  Bytes host_pending_;
  Bytes viewer_pending_;
};

TEST_F(TlsLaneAcrossRuntimes, ManyFramesBothWaysArriveWholeAndInOrder) {
  constexpr std::size_t kFrames = 3000;
  Direction to_viewer;
  to_viewer.tag = 1;
  Direction to_host;
  to_host.tag = 2;
  // Each lane is written on one runtime and read on the other.
  spawn(second_.executor(), "test", write_frames(host_, keys_.host, kFrames, to_viewer));
  spawn(first_.executor(), "test", read_frames(host_, host_pending_, keys_.host, kFrames, to_host));
  spawn(first_.executor(), "test", write_frames(viewer_, keys_.viewer, kFrames, to_host));
  spawn(second_.executor(), "test", read_frames(viewer_, viewer_pending_, keys_.viewer, kFrames, to_viewer));

  const auto finished = [&](const Direction& d) {
    return d.read.load() == kFrames || d.mismatch.load() || d.lane_ended.load() || d.write_failed.load();
  };
  ASSERT_TRUE(eventually([&] { return finished(to_viewer) && finished(to_host); }, 30s));
  for (const Direction* d : {&to_viewer, &to_host}) {
    SCOPED_TRACE(static_cast<int>(d->tag));
    EXPECT_FALSE(d->write_failed.load());
    EXPECT_FALSE(d->mismatch.load());
    EXPECT_FALSE(d->lane_ended.load());
    EXPECT_EQ(d->written.load(), kFrames);
    EXPECT_EQ(d->read.load(), kFrames);
  }
}

TEST_F(TlsLaneAcrossRuntimes, AReadRacedAgainstATimerOnAnotherRuntimeIsCancelledAndTheLaneReadsOn) {
  auto raced = std::make_shared<std::atomic<bool>>(false);
  auto result = std::make_shared<std::string>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto body = [](asio::awaitable<std::string> task, std::shared_ptr<std::string> out,
                 std::shared_ptr<std::atomic<bool>> flag) -> asio::awaitable<void> {
    *out = co_await std::move(task);
    flag->store(true);
  };
  spawn(second_.executor(), "test",
        body(race_read_then_read(viewer_, viewer_pending_, keys_.viewer, raced), result, done));
  ASSERT_TRUE(eventually([&] { return raced->load() || done->load(); }));
  const Bytes later{'l', 'a', 't', 'e', 'r'};
  const core::FrameBytes sealed = core::encrypt_relay_frame(*keys_.host, encode_relay_frame(FRAME_INPUT, later));
  const Bytes wire(sealed.begin(), sealed.end());
  auto write = [](std::shared_ptr<LaneStream> stream, Bytes bytes) -> asio::awaitable<bool> {
    auto written = co_await stream->write_all(bytes);
    co_return written.has_value();
  };
  EXPECT_TRUE(first_.block_on(write(host_, wire)));
  ASSERT_TRUE(eventually([&] { return done->load(); }));
  EXPECT_EQ(*result, "later");
}

}  // namespace
}  // namespace kavlud::transport
