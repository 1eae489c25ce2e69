#include "host_session/capture_hub.hpp"

#include "transport/frame.hpp"

#include <kavlud/core/video/packets.hpp>

#include <algorithm>
#include <utility>

namespace kavlud::host_session {

CaptureSubscriber subscribe_capture_hub(CaptureHub& hub) {
  const std::uint64_t id = hub.next_id.fetch_add(1, std::memory_order_relaxed);
  auto subscriber = std::make_shared<CaptureSubscriberState>(id);
  subscriber->returns = hub.returns;
  CaptureSubscriber replaced;  // released outside the lock
  {
    std::lock_guard lock(hub.mutex);
    auto& entry = hub.subscribers[id];
    replaced = std::exchange(entry, subscriber);
  }
  return subscriber;
}

void leave_capture_hub(CaptureHub& hub, std::uint64_t id) {
  CaptureSubscriber removed;  // released outside the lock
  std::lock_guard lock(hub.mutex);
  const auto it = hub.subscribers.find(id);
  if (it == hub.subscribers.end()) return;
  removed = std::move(it->second);
  hub.subscribers.erase(it);
}

bool capture_hub_is_active(CaptureHub& hub) {
  std::lock_guard lock(hub.mutex);
  return !hub.subscribers.empty();
}

void publish_capture_frame(CaptureHub& hub, std::vector<std::uint8_t> frame) {
  std::vector<CaptureSubscriber> snapshot;
  {
    std::lock_guard lock(hub.mutex);
    snapshot.reserve(hub.subscribers.size());
    for (const auto& entry : hub.subscribers) snapshot.push_back(entry.second);
  }
  for (std::size_t i = 0; i < snapshot.size(); ++i) {
    const CaptureSubscriber& subscriber = snapshot[i];
    // Made before the slot lock; the last subscriber takes the frame itself.
    std::vector<std::uint8_t> copy = i + 1 == snapshot.size() ? std::move(frame) : frame;
    std::optional<std::vector<std::uint8_t>> overwritten;  // freed after it
    {
      std::lock_guard lock(subscriber->slot_mutex);
      overwritten = std::exchange(subscriber->slot, std::move(copy));
      // Set under the slot lock so that a take that gets the new frame also
      // sees the overwrite.
      if (overwritten) subscriber->coalesced.store(true, std::memory_order_release);
    }
    subscriber->wake.notify_one();
  }
  if (!snapshot.empty()) hub.published_frames.fetch_add(1, std::memory_order_relaxed);
}

std::expected<void, CapturePushRefused> push_capture_frame(CaptureHub& hub, std::vector<std::uint8_t> frame) {
  if (!capture_hub_is_active(hub)) {
    return std::unexpected(CapturePushRefused{std::string(transport::kBridgeNotRunning), std::move(frame)});
  }
  publish_capture_frame(hub, std::move(frame));
  return {};
}

void raise_frame_rate_level(std::atomic<std::uint8_t>& level) {
  std::uint8_t current = level.load(std::memory_order_relaxed);
  for (;;) {
    const auto next = static_cast<std::uint8_t>(std::min<unsigned>(current + 1U, video::max_frame_rate_level));
    if (next == current) return;
    if (level.compare_exchange_weak(current, next, std::memory_order_acq_rel, std::memory_order_relaxed)) return;
  }
}

void lower_frame_rate_level(std::atomic<std::uint8_t>& level) {
  std::uint8_t current = level.load(std::memory_order_relaxed);
  for (;;) {
    if (current == 0) return;
    // A level above the top (never stored here) comes back into range too.
    const auto next = static_cast<std::uint8_t>(std::min<unsigned>(current, video::max_frame_rate_level + 1U) - 1U);
    if (level.compare_exchange_weak(current, next, std::memory_order_acq_rel, std::memory_order_relaxed)) return;
  }
}

void count_frame_sent_whole(std::uint32_t& send_streak, std::atomic<std::uint8_t>& level) {
  if (++send_streak < kSendStreakToLowerRate) return;
  lower_frame_rate_level(level);
  send_streak = 0;
}

namespace {

void record_coalesced(const CaptureFeedback& feedback) {
  raise_frame_rate_level(feedback.signals.frame_rate_level);
  feedback.send_streak = 0;
  feedback.frames_coalesced.fetch_add(1, std::memory_order_relaxed);
  feedback.signals.keyframe_requested.store(true, std::memory_order_release);
  video::bump_wake_counter(feedback.signals.wake);
}

}  // namespace

CaptureTake take_capture_frame(CaptureSubscriberState& subscriber, std::optional<transport::RelayFrameBytes>& pending,
                               const CaptureFeedback& feedback) {
  std::optional<std::vector<std::uint8_t>> taken;
  std::vector<std::uint8_t> spare;
  {
    std::lock_guard lock(subscriber.slot_mutex);
    taken = std::exchange(subscriber.slot, std::nullopt);
    if (taken && !pending) spare = std::exchange(subscriber.spare, {});
  }
  if (!taken) return CaptureTake::nothing;
  if (taken->empty()) return CaptureTake::discarded;

  const std::size_t size = taken->size();
  const bool accepted = size <= transport::kMaxCaptureFrameBytes &&
                        (size <= transport::kMaxRelayPayload || core::is_full_frame_tile_batch(*taken));
  if (!accepted) {
    record_coalesced(feedback);
    return CaptureTake::refused;
  }
  const bool overwritten = subscriber.coalesced.exchange(false, std::memory_order_acq_rel);
  if (overwritten || pending.has_value()) record_coalesced(feedback);
  // Built in the storage of the frame it replaces or of the spare, whichever
  // is there; the taken payload buffer becomes the spare.
  if (!pending) pending.emplace(std::move(spare));
  transport::encode_relay_frame(transport::FRAME_VIDEO, *taken, *pending);
  recycle_capture_buffer(subscriber, std::move(*taken));
  return CaptureTake::taken;
}

namespace {

// Keeps the larger of `buffer` and the one held; returns the other.
std::vector<std::uint8_t> keep_larger(std::vector<std::uint8_t>& held, std::vector<std::uint8_t> buffer) {
  if (buffer.capacity() > held.capacity()) std::swap(buffer, held);
  return buffer;
}

}  // namespace

void recycle_capture_buffer(CaptureSubscriberState& subscriber, std::vector<std::uint8_t> buffer) {
  std::vector<std::uint8_t> passed_on;
  {
    std::lock_guard lock(subscriber.slot_mutex);
    // The larger buffer stays, so it ends up fitting the largest frames.
    passed_on = keep_larger(subscriber.spare, std::move(buffer));
  }
  if (!subscriber.returns || passed_on.capacity() == 0) return;
  std::vector<std::uint8_t> dropped;  // freed outside the lock
  std::lock_guard lock(subscriber.returns->mutex);
  dropped = keep_larger(subscriber.returns->buffer, std::move(passed_on));
}

std::vector<std::uint8_t> take_returned_capture_buffer(CaptureHub& hub) {
  std::vector<std::uint8_t> buffer;
  {
    std::lock_guard lock(hub.returns->mutex);
    buffer = std::exchange(hub.returns->buffer, {});
  }
  buffer.clear();
  return buffer;
}

}  // namespace kavlud::host_session
