#include "transport/frame_reader.hpp"

#include "common/runtime.hpp"
#include "common/watch.hpp"
#include "transport/tests/frame_reader_test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <future>
#include <optional>

namespace kavlud::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Bytes;
using testing::concat;
using testing::LanePeers;
using testing::length_only;
using testing::RecordingMetrics;

// An in-memory stream: each read returns at most the next scripted chunk,
// then the stream ends (or fails, when told so).
class ScriptedSource final : public LaneByteSource {
 public:
  explicit ScriptedSource(std::deque<Bytes> chunks, bool fail_at_end = false)
      : chunks_(std::move(chunks)), fail_at_end_(fail_at_end) {}

  // Splits `bytes` into reads of `step` bytes.
  static ScriptedSource in_steps(const Bytes& bytes, std::size_t step) {
    std::deque<Bytes> chunks;
    for (std::size_t at = 0; at < bytes.size(); at += step) {
      chunks.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                          bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + step)));
    }
    return ScriptedSource(std::move(chunks));
  }

  asio::awaitable<std::expected<std::size_t, boost::system::error_code>> read_some(
      std::span<std::uint8_t> buffer) override {
    ++reads;
    largest_buffer = std::max(largest_buffer, buffer.size());
    if (chunks_.empty()) {
      if (fail_at_end_) co_return std::unexpected(make_error_code(boost::system::errc::connection_reset));
      co_return std::size_t{0};
    }
    Bytes& chunk = chunks_.front();
    const std::size_t n = std::min(chunk.size(), buffer.size());
    std::copy_n(chunk.begin(), n, buffer.begin());
    chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    if (chunk.empty()) chunks_.pop_front();
    co_return n;
  }

  std::size_t reads = 0;
  std::size_t largest_buffer = 0;

 private:
  std::deque<Bytes> chunks_;
  bool fail_at_end_;
};

class FrameReaderTest : public ::testing::Test {
 protected:
  FrameReaderTest() : runtime_(RuntimeOptions{2, 2}) {}

  std::optional<RelayFrame> read(FrameReaderState& state) { return runtime_.block_on(read_relay_frame(state)); }

  FrameReaderState reader(LaneByteSource& source, Bytes already_read = {}) {
    return FrameReaderState(source, std::move(already_read), peers_.reader, &metrics_);
  }

  Runtime runtime_;
  testing::LanePeers peers_;
  testing::RecordingMetrics metrics_;
};

TEST_F(FrameReaderTest, TwoFramesInOneReadComeFromTwoCalls) {
  const Bytes first = peers_.seal(FRAME_CURSOR, {'{', '}'});
  const Bytes second = peers_.seal(FRAME_KEEPALIVE, {});
  ScriptedSource source({testing::concat({first, second})});
  FrameReaderState state = reader(source);

  auto a = read(state);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->type, FRAME_CURSOR);
  EXPECT_EQ(a->payload, (Bytes{'{', '}'}));
  const std::size_t reads_after_first = source.reads;
  auto b = read(state);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->type, FRAME_KEEPALIVE);
  EXPECT_TRUE(b->payload.empty());
  EXPECT_EQ(source.reads, reads_after_first);  // no further read
  EXPECT_EQ(metrics_.received, first.size() + second.size());
  EXPECT_FALSE(read(state));  // then the stream ends
}

TEST_F(FrameReaderTest, OneBytePerReadIsReturnedWholeAfterEveryByte) {
  const Bytes sealed = peers_.seal(FRAME_INPUT, Bytes(100, 'i'));
  ScriptedSource source = ScriptedSource::in_steps(sealed, 1);
  FrameReaderState state = reader(source);
  auto frame = read(state);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload, Bytes(100, 'i'));
  EXPECT_EQ(source.reads, sealed.size());
  EXPECT_LE(source.largest_buffer, kLaneReadBlock);
}

TEST_F(FrameReaderTest, BytesAlreadyReadAreUsedFirst) {
  const Bytes first = peers_.seal(FRAME_DISPLAY, {'[', ']'});
  const Bytes second = peers_.seal(FRAME_VIDEO, Bytes(70'000, 'v'));
  // The pairing answer left the first frame and part of the second.
  Bytes already = testing::concat({first, Bytes(second.begin(), second.begin() + 10)});
  ScriptedSource source({Bytes(second.begin() + 10, second.end())});
  FrameReaderState state = reader(source, std::move(already));
  auto a = read(state);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->type, FRAME_DISPLAY);
  EXPECT_EQ(source.reads, 0u);
  auto b = read(state);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->payload.size(), 70'000u);
  EXPECT_EQ(source.largest_buffer, kLaneReadBlock);
}

// Many frames end inside one read and others straddle two: every split of
// the stream gives the same frames in order, and the buffer stays within one
// frame plus one read.
TEST_F(FrameReaderTest, EveryReadSizeGivesTheSameFramesInOrder) {
  const std::vector<Bytes> payloads{
      {}, Bytes(3, 'a'), Bytes(70'000, 'b'), {}, Bytes(1000, 'c'), Bytes(5, 'd'), Bytes(65'536, 'e'),
      {}, Bytes(1, 'f')};
  for (const std::size_t step : {std::size_t{1}, std::size_t{29}, std::size_t{4096}, kLaneReadBlock}) {
    testing::LanePeers peers;
    Bytes wire;
    for (int round = 0; round < 3; ++round) {
      for (const Bytes& p : payloads) wire = testing::concat({wire, peers.seal(FRAME_VIDEO, p)});
    }
    testing::RecordingMetrics metrics;
    ScriptedSource source = ScriptedSource::in_steps(wire, step);
    FrameReaderState state(source, {}, peers.reader, &metrics);
    std::size_t taken = 0;
    while (auto frame = read(state)) {
      ASSERT_LT(taken, 3 * payloads.size()) << step;
      EXPECT_EQ(frame->payload, payloads[taken % payloads.size()]) << step << " frame " << taken;
      EXPECT_LE(state.decoder.capacity(), 2 * (70'100 + kLaneReadBlock)) << step;  // the vector grows by doubling
      ++taken;
    }
    EXPECT_EQ(taken, 3 * payloads.size()) << step;
    EXPECT_EQ(metrics.received, wire.size()) << step;
    EXPECT_TRUE(state.decoder.pending().empty()) << step;
  }
}

// A peer that sends a large frame a little at a time (network-sized or
// single-byte reads) makes the buffer grow ahead: it is moved a handful of
// times, not once per read, and still stays within its bound.
TEST_F(FrameReaderTest, AFrameArrivingInSmallReadsMovesTheBufferOnlyAFewTimes) {
  const Bytes payload(1'000'000, 'p');
  for (const std::size_t step : {std::size_t{1}, std::size_t{1448}, std::size_t{16'384}}) {
    LanePeers peers;
    const Bytes wire = peers.seal(FRAME_VIDEO, payload);
    LaneFrameDecoder decoder;
    RelayFrame frame;
    std::size_t fed = 0;
    int moves = 0;
    std::size_t capacity = decoder.capacity();
    LaneFrameDecoder::Step result;
    while ((result = decoder.next(*peers.reader, nullptr, frame)) == LaneFrameDecoder::Step::need_bytes) {
      ASSERT_LT(fed, wire.size()) << step;
      const auto room = decoder.prepare_read();
      ASSERT_GE(room.size(), kLaneReadBlock) << step;
      const std::size_t n = std::min({step, room.size(), wire.size() - fed});
      std::copy_n(wire.begin() + static_cast<std::ptrdiff_t>(fed), n, room.begin());
      decoder.commit_read(n);
      fed += n;
      if (decoder.capacity() != capacity) ++moves, capacity = decoder.capacity();
      ASSERT_LE(capacity, 2 * (fed + kLaneReadBlock)) << step;
    }
    ASSERT_EQ(result, LaneFrameDecoder::Step::frame) << step;
    EXPECT_EQ(frame.payload, payload) << step;
    EXPECT_LE(moves, 24) << step;
    EXPECT_LE(capacity, wire.size() + kLaneReadBlock) << step;
  }
}

TEST_F(FrameReaderTest, ImpossibleLengthsEndTheLaneBeforeAnythingIsGathered) {
  for (const std::uint32_t length : {0u, 1u, 27u, 4'194'338u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    testing::RecordingMetrics metrics;
    // Plenty of bytes follow; none of them may be waited for or kept.
    ScriptedSource source({testing::concat({testing::length_only(length), Bytes(100, 0)})});
    FrameReaderState state(source, {}, peers_.reader, &metrics);
    EXPECT_FALSE(read(state)) << length;
    EXPECT_EQ(metrics.received, 0u) << length;
    EXPECT_EQ(source.reads, 1u) << length;
    EXPECT_LE(state.decoder.capacity(), 2 * kLaneReadBlock) << length;
  }
}

TEST_F(FrameReaderTest, EmptyPlaintextOpensButIsNoRelayFrame) {
  const Bytes sealed = peers_.seal_plaintext({});
  ASSERT_EQ(sealed.size(), 32u);  // L = 28
  ScriptedSource source({sealed, peers_.seal(FRAME_KEEPALIVE, {})});
  FrameReaderState state = reader(source);
  EXPECT_FALSE(read(state));
  EXPECT_EQ(metrics_.received, 32u);
  EXPECT_EQ(metrics_.failures, 0u);
}

TEST_F(FrameReaderTest, LargestFrameIsReturned) {
  const Bytes sealed = peers_.seal(FRAME_VIDEO, Bytes(kMaxRelayPayload, 0x5A));
  ASSERT_EQ(sealed.size(), 4u + kMaxSealedFrameLength);
  ScriptedSource source({sealed});
  FrameReaderState state = reader(source);
  auto frame = read(state);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->type, FRAME_VIDEO);
  EXPECT_EQ(frame->payload.size(), kMaxRelayPayload);
  EXPECT_EQ(metrics_.received, sealed.size());
}

// A frame larger than one read is gathered in reads that grow with what has
// arrived: a few reads, not one per block, and never more room than twice
// the bytes that came. A length that promises a large frame reserves nothing
// before its bytes arrive.
TEST_F(FrameReaderTest, LargeFramesTakeFewReadsAndTheBufferFollowsWhatArrived) {
  struct Case {
    std::size_t payload;
    std::size_t most_reads;  // reads of 64 KiB each would take payload / 64 KiB + 1
  };
  for (const Case c : {Case{70'000, 2}, Case{1u << 20, 6}, Case{kMaxRelayPayload, 8}}) {
    testing::LanePeers peers;
    const Bytes sealed = peers.seal(FRAME_VIDEO, Bytes(c.payload, 0x33));
    ScriptedSource source({sealed});
    FrameReaderState state(source, {}, peers.reader, nullptr);
    auto frame = read(state);
    ASSERT_TRUE(frame) << c.payload;
    EXPECT_EQ(frame->payload, Bytes(c.payload, 0x33)) << c.payload;
    EXPECT_LE(source.reads, c.most_reads) << c.payload;
    EXPECT_LE(state.decoder.capacity(), std::max(2 * sealed.size(), sealed.size() + kLaneReadBlock)) << c.payload;
  }

  // Only the header and a little of the body arrive, then the peer closes.
  const Bytes sealed = peers_.seal(FRAME_VIDEO, Bytes(kMaxRelayPayload, 0x44));
  ScriptedSource source({Bytes(sealed.begin(), sealed.begin() + 100)});
  FrameReaderState state = reader(source);
  EXPECT_FALSE(read(state));
  EXPECT_EQ(source.largest_buffer, kLaneReadBlock);
  EXPECT_LE(state.decoder.capacity(), 2 * kLaneReadBlock);
}

TEST_F(FrameReaderTest, ReplayedAndForgedFramesAreSkippedAndCounted) {
  const Bytes first = peers_.seal(FRAME_INPUT, {'1'});
  Bytes forged = peers_.seal(FRAME_INPUT, {'x'});
  forged.back() ^= 0x01;  // the tag no longer matches
  const Bytes next = peers_.seal(FRAME_INPUT, {'2'});
  ScriptedSource source({first, first, forged, next});
  FrameReaderState state = reader(source);

  EXPECT_EQ(read(state)->payload, Bytes{'1'});
  auto frame = read(state);  // the replay and the forgery go by in this one call
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload, Bytes{'2'});
  EXPECT_EQ(metrics_.replays, 1u);
  EXPECT_EQ(metrics_.failures, 1u);
  EXPECT_EQ(metrics_.received, 2 * first.size() + forged.size() + next.size());
}

TEST_F(FrameReaderTest, MalformedFramesEndTheLane) {
  struct Case {
    const char* name;
    Bytes wire;
  };
  Bytes nonce_not_zero = peers_.seal(FRAME_INPUT, {'a'});
  nonce_not_zero[4] = 0x01;
  const std::vector<Case> cases = {
      {"nonce begins with a non-zero byte", nonce_not_zero},
      {"plaintext length 10 with 12 payload bytes",
       [&] {
         Bytes plaintext = {FRAME_CLIPBOARD, 0, 0, 0, 10};
         plaintext.resize(5 + 12, 'c');
         return peers_.seal_plaintext(plaintext);
       }()},
      {"plaintext of 4 bytes", peers_.seal_plaintext({FRAME_KEEPALIVE, 0, 0, 0})},
      {"plaintext length field over 4 MiB", peers_.seal_plaintext({FRAME_VIDEO, 0x00, 0x40, 0x00, 0x01})},
  };
  for (const Case& c : cases) {
    ScriptedSource source({c.wire, peers_.seal(FRAME_KEEPALIVE, {})});
    FrameReaderState state = reader(source);
    EXPECT_FALSE(read(state)) << c.name;
  }
}

TEST_F(FrameReaderTest, EveryTruncationEndsTheLaneWithNothing) {
  const Bytes sealed = peers_.seal(FRAME_FILE_META, Bytes(40, 'm'));
  for (std::size_t cut = 0; cut < sealed.size(); ++cut) {
    for (bool fail : {false, true}) {
      testing::RecordingMetrics metrics;
      ScriptedSource source({Bytes(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(cut))}, fail);
      FrameReaderState state(source, {}, peers_.reader, &metrics);
      EXPECT_FALSE(read(state)) << cut;
      EXPECT_EQ(metrics.received, 0u) << cut;
    }
  }
}

// A source whose second read is cancelled, as when a lane task's wait for a
// frame loses to its stop signal.
class CancelledSource final : public LaneByteSource {
 public:
  explicit CancelledSource(Bytes first) : first_(std::move(first)) {}
  asio::awaitable<std::expected<std::size_t, boost::system::error_code>> read_some(
      std::span<std::uint8_t> buffer) override {
    if (first_.empty()) throw boost::system::system_error(asio::error::operation_aborted);
    const std::size_t n = first_.size();
    std::memcpy(buffer.data(), first_.data(), n);
    first_.clear();
    co_return n;
  }

 private:
  Bytes first_;
};

TEST_F(FrameReaderTest, ACancelledReadKeepsWhatWasReadSoFar) {
  const Bytes sealed = peers_.seal(FRAME_INPUT, Bytes(50, 'k'));
  const Bytes head(sealed.begin(), sealed.begin() + 20);
  CancelledSource source(head);
  FrameReaderState state = reader(source);
  EXPECT_THROW(read(state), boost::system::system_error);
  const auto pending = state.decoder.pending();
  EXPECT_EQ(Bytes(pending.begin(), pending.end()), head);
}

TEST_F(FrameReaderTest, WorksWithoutMetrics) {
  ScriptedSource source({peers_.seal(FRAME_KEEPALIVE, {})});
  FrameReaderState state(source, {}, peers_.reader, nullptr);
  EXPECT_EQ(read(state)->type, FRAME_KEEPALIVE);
}

class WaitStopSignalTest : public ::testing::Test {
 protected:
  WaitStopSignalTest() : runtime_(RuntimeOptions{2, 2}) {}

  std::future<void> start_wait(StopReceiver& stop) {
    return asio::co_spawn(asio::make_strand(runtime_.executor()), wait_stop_signal(stop), asio::use_future);
  }

  Runtime runtime_;
};

TEST_F(WaitStopSignalTest, TrueCompletesAtOnce) {
  auto [tx, rx] = make_stop_signal();
  tx.set(true);
  (void)rx.get_and_mark_seen();  // even when already seen
  runtime_.block_on(wait_stop_signal(rx));
}

TEST_F(WaitStopSignalTest, AnyChangeOrTheSendersGoingCompletesIt) {
  for (int ending = 0; ending < 3; ++ending) {
    auto [tx, rx] = make_stop_signal();
    auto done = start_wait(rx);
    EXPECT_EQ(done.wait_for(10ms), std::future_status::timeout) << ending;
    if (ending == 0) tx.set(true);
    if (ending == 1) tx.set(false);
    if (ending == 2) tx = StopSender{};
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready) << ending;
  }
}

TEST_F(WaitStopSignalTest, AChangeNotYetObservedCounts) {
  auto [tx, rx] = make_stop_signal();
  tx.set(false);
  runtime_.block_on(wait_stop_signal(rx));
}

}  // namespace
}  // namespace kavlud::transport
