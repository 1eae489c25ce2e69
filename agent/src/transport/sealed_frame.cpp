#include "transport/sealed_frame.hpp"

#include "transport/frame.hpp"

#include "metrics/stage_times.hpp"

#include <algorithm>
#include <chrono>

namespace kavlud::transport {

SealedFrameScan scan_sealed_frame(std::span<const std::uint8_t> pending) noexcept {
  if (pending.size() < 4) return {};
  const std::uint32_t length = (std::uint32_t{pending[0]} << 24) | (std::uint32_t{pending[1]} << 16) |
                               (std::uint32_t{pending[2]} << 8) | std::uint32_t{pending[3]};
  if (!sealed_frame_length_in_bounds(length)) return {SealedFrameScan::Status::out_of_bounds, 0};
  const std::size_t wire_size = std::size_t{length} + 4;
  if (pending.size() < wire_size) return {SealedFrameScan::Status::need_body, wire_size};
  return {SealedFrameScan::Status::complete, wire_size};
}

OpenedLaneFrame open_lane_frame(core::RelayCipher& cipher, std::span<const std::uint8_t> sealed,
                                core::RelayCryptoObserver* observer) {
  // Opened into the thread's own buffer, which keeps its pages from frame to
  // frame; only the payload is copied out.
  thread_local core::FrameBytes plaintext;
  const auto opening = std::chrono::steady_clock::now();
  const auto opened = core::decrypt_relay_frame(cipher, sealed, plaintext, observer);
  const auto open_time = std::chrono::steady_clock::now() - opening;
  if (!opened) {
    switch (opened.error()) {
      case core::FrameOpenError::Replayed:
      case core::FrameOpenError::AuthenticationFailed:
        return {OpenedLaneFrame::Outcome::skipped, 0, {}};
      case core::FrameOpenError::Malformed:
        break;
    }
    return {};
  }
  const std::optional<RelayFrameView> frame = parse_relay_frame(plaintext);
  if (!frame) return {};
  if (frame->type == FRAME_VIDEO) metrics::add_stage_time(metrics::Stage::open, open_time);
  return {OpenedLaneFrame::Outcome::frame, frame->type,
          std::vector<std::uint8_t>(frame->payload.begin(), frame->payload.end())};
}

LaneFrameDecoder::Step LaneFrameDecoder::next(core::RelayCipher& cipher, LaneReadMetrics* metrics, RelayFrame& frame) {
  for (;;) {
    const SealedFrameScan scan = scan_sealed_frame(pending());
    switch (scan.status) {
      case SealedFrameScan::Status::need_header:
      case SealedFrameScan::Status::need_body:
        return Step::need_bytes;
      case SealedFrameScan::Status::out_of_bounds:
        return Step::end;
      case SealedFrameScan::Status::complete:
        break;
    }
    if (metrics) metrics->add_transport_bytes_received(scan.wire_size);
    OpenedLaneFrame opened = open_lane_frame(cipher, pending().first(scan.wire_size), metrics);
    // What follows the frame stays pending for the next call.
    consumed_ += scan.wire_size;

    switch (opened.outcome) {
      case OpenedLaneFrame::Outcome::frame:
        frame.type = opened.type;
        frame.payload = std::move(opened.payload);
        return Step::frame;
      case OpenedLaneFrame::Outcome::skipped:
        continue;
      case OpenedLaneFrame::Outcome::end:
        return Step::end;
    }
    return Step::end;
  }
}

std::span<std::uint8_t> LaneFrameDecoder::prepare_read() {
  // The frames taken off since the last read leave at once: the unconsumed
  // rest moves to the front.
  if (consumed_ > 0) {
    std::copy(pending_.begin() + static_cast<std::ptrdiff_t>(consumed_),
              pending_.begin() + static_cast<std::ptrdiff_t>(committed_), pending_.begin());
    committed_ -= consumed_;
    consumed_ = 0;
  }
  // While the body of a frame longer than one read is being gathered, the
  // room grows with what arrived (up to the rest of that frame), so a large
  // frame takes a few reads, each one a trip through the stream's strand,
  // instead of one per block, and the buffer never holds more than twice
  // what arrived (plus one block) nor more than that frame plus one read.
  std::size_t room = kLaneReadBlock;
  std::size_t limit = 2 * committed_ + kLaneReadBlock;
  if (const SealedFrameScan scan = scan_sealed_frame(pending()); scan.status == SealedFrameScan::Status::need_body) {
    room = std::max(room, std::min(scan.wire_size - committed_, committed_));
    limit = std::min(limit, scan.wire_size + kLaneReadBlock);
  }
  // The buffer keeps its size between reads (the room past the committed
  // bytes is reused). Where it already leaves a block of room, the read
  // takes what is there rather than growing it; where it must grow, it grows
  // ahead, up to that bound, so a peer that sends a frame a few bytes at a
  // time costs a handful of moves, not one move of everything per read.
  const std::size_t held = pending_.capacity();
  if (held - committed_ >= kLaneReadBlock) {
    room = std::min(room, held - committed_);
  } else {
    const std::size_t wanted = committed_ + room;
    pending_.reserve(std::max(wanted, std::min(2 * held, limit)));
  }
  if (pending_.size() < committed_ + room) pending_.resize(committed_ + room);
  return std::span(pending_).subspan(committed_, room);
}

void LaneFrameDecoder::commit_read(std::size_t count) noexcept {
  committed_ += std::min(count, pending_.size() - committed_);
}

}  // namespace kavlud::transport
