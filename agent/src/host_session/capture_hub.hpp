#pragma once
// The capture hub: the host's latest-frame mailbox per hosted session. The
// capture thread publishes every encoded video packet into the one-frame slot
// of each subscriber (each hosted session's capture writer); a frame that
// overwrites one not yet taken is coalesced. The writer takes frames from its
// slot and turns every coalescing into back-pressure on the capture rate (a
// higher frame-rate level) and a request for a full refresh, because the
// viewer missed a frame and its picture may now be stale.
//
// Everything here is callable from any thread and never waits for the
// network: publishing only copies into memory. The hub's map lock and a
// subscriber's slot lock are never held together.

#include "transport/bridge_queue.hpp"
#include "video/capture_signals.hpp"

#include "common/notifier.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kavlud::host_session {

// A writer lowers the frame-rate level by one after this many frames sent whole.
inline constexpr std::uint32_t kSendStreakToLowerRate = 20;

// The buffer a writer no longer needs, kept for the capture thread's next
// batch (the larger one stays), so the capture loop does not fault in a
// frame-sized buffer for every batch either. Shared by the hub and its
// subscribers.
struct CaptureBufferReturn {
  std::mutex mutex;
  std::vector<std::uint8_t> buffer;  // guarded by `mutex`
};

// One consumer's share: its latest-frame slot, its wake signal and whether
// the slot was overwritten since the last take. Shared between the hub and
// the consumer.
struct CaptureSubscriberState {
  explicit CaptureSubscriberState(std::uint64_t subscriber_id) : id(subscriber_id) {}

  const std::uint64_t id;
  std::mutex slot_mutex;
  std::optional<std::vector<std::uint8_t>> slot;  // guarded by `slot_mutex`
  // A buffer the writer is done with, whose storage the next take reuses
  // for its relay frame (so a frame-sized buffer is not faulted in afresh
  // for every frame).
  std::vector<std::uint8_t> spare;  // guarded by `slot_mutex`
  // Where the buffers this consumer lets go of end up; null: they are freed.
  std::shared_ptr<CaptureBufferReturn> returns;
  // Notified after every publication; a notification while the writer is not
  // waiting is kept for its next wait.
  Notifier wake;
  std::atomic<bool> coalesced{false};
};

using CaptureSubscriber = std::shared_ptr<CaptureSubscriberState>;

// One shared object, referenced by the capture thread and by every hosted
// session's writer; use it through the functions below.
struct CaptureHub {
  std::atomic<std::uint64_t> next_id{0};
  std::mutex mutex;
  std::map<std::uint64_t, CaptureSubscriber> subscribers;  // guarded by `mutex`
  // Grows by one for every frame published to at least one subscriber; the
  // host's encoder watch and watchdog read it to see that frames flow.
  std::atomic<std::uint64_t> published_frames{0};
  const std::shared_ptr<CaptureBufferReturn> returns = std::make_shared<CaptureBufferReturn>();
};

// Registers a new consumer with an empty slot.
[[nodiscard]] CaptureSubscriber subscribe_capture_hub(CaptureHub& hub);

// Removes the consumer `id`; an unknown id changes nothing.
void leave_capture_hub(CaptureHub& hub, std::uint64_t id);

// Whether at least one consumer is registered.
[[nodiscard]] bool capture_hub_is_active(CaptureHub& hub);

// Stores `frame` in every consumer's slot (the last one gets the frame itself,
// the others a copy), replacing (and marking as coalesced) a frame not yet
// taken, and wakes each consumer.
void publish_capture_frame(CaptureHub& hub, std::vector<std::uint8_t> frame);

// A frame the hub refused, handed back for a retry.
struct CapturePushRefused {
  std::string message;
  std::vector<std::uint8_t> frame;
};

// The capture thread's entry: publishes while the hub has a consumer,
// otherwise refuses with "The bridge is not running" and the untouched frame.
[[nodiscard]] std::expected<void, CapturePushRefused> push_capture_frame(CaptureHub& hub,
                                                                         std::vector<std::uint8_t> frame);

// What take_capture_frame did.
enum class CaptureTake : std::uint8_t {
  nothing,    // the slot was empty
  discarded,  // an empty buffer; nothing else happened
  taken,      // the frame is now the pending frame
  refused,    // too large: dropped, recorded as coalesced
};

// What a take changes beyond the pending frame. `signals` is shared with the
// capture loop; the streak belongs to the writer.
struct CaptureFeedback {
  video::CaptureSignals& signals;
  std::uint32_t& send_streak;
  std::atomic<std::uint64_t>& frames_coalesced;  // the session's "frames_coalesced"
};

// The writer's take: moves the slot's frame into `pending` as a type-1 relay
// frame. A frame that overwrote an untaken one, or that replaces a pending
// frame the writer has not sent yet, or that is too large (over 16 MiB, or
// over one relay payload without being a full-frame tile batch) is recorded
// as coalesced: the frame-rate level rises by one (at most 4), the streak
// restarts, "frames_coalesced" rises, a full refresh is requested and the
// capture loop is woken.
CaptureTake take_capture_frame(CaptureSubscriberState& subscriber, std::optional<transport::RelayFrameBytes>& pending,
                               const CaptureFeedback& feedback);

// Hands a sent frame's buffer back to the subscriber for its next take; the
// smaller of it and the subscriber's spare goes on to the hub's return.
void recycle_capture_buffer(CaptureSubscriberState& subscriber, std::vector<std::uint8_t> buffer);

// The capture thread's storage for its next batch: the buffer the writers
// gave back last (empty, with its allocation), or an empty one.
[[nodiscard]] std::vector<std::uint8_t> take_returned_capture_buffer(CaptureHub& hub);

// The frame-rate level, changed by compare-and-swap so that it stays within
// 0..4 whatever else changes it at the same time.
void raise_frame_rate_level(std::atomic<std::uint8_t>& level);
void lower_frame_rate_level(std::atomic<std::uint8_t>& level);

// The writer's count after a frame sent whole: once the streak reaches 20 the
// level is lowered by one and the streak restarts.
void count_frame_sent_whole(std::uint32_t& send_streak, std::atomic<std::uint8_t>& level);

}  // namespace kavlud::host_session
