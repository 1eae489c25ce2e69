#pragma once
// The host's bound on the direct lanes of one session: those that have not
// yet proved the session keys, the proved ones (one per lane name: a newer
// one ends the older, which the viewer has given up), and the keyframe
// requests that proved lanes make. A hello line is plain text anybody on the network can send, so an
// unproven lane holds nothing but its place here: a few per lane name and a
// few in all, and at a cap the oldest unproven lane makes room for the
// newcomer (the viewer's own lane proves itself with its first frame, at
// once, so only a stale one is ever dropped). A lane whose first frame has
// come whole is never the one dropped: it is proved first, whatever the
// hellos behind it; when every lane at the cap has its frame, the newcomer
// is the one turned away.

#include "common/watch.hpp"
#include "transport/lane_tasks.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kavlud::transport {

struct HostLaneGateLimits {
  std::size_t unproven_per_name = 2;
  // Above the viewer's own twelve lanes, which all open at once.
  std::size_t unproven_in_all = 24;
  // Reopened video lanes ask for a keyframe at most once per interval; asks
  // that come sooner are served by one more request at the interval's end.
  std::chrono::milliseconds keyframe_interval{250};
};

class HostLaneGate : public std::enable_shared_from_this<HostLaneGate> {
 public:
  explicit HostLaneGate(HostLaneGateLimits limits = {}) : limits_(limits) {}

  // One unproven lane's place; given back when dropped. `evicted` turns
  // true when a newer lane took the place: the lane is then to end.
  class Place {
   public:
    Place(std::shared_ptr<HostLaneGate> gate, std::uint64_t id, StopReceiver evicted,
          std::shared_ptr<std::atomic<bool>> frame_read = nullptr)
        : gate_(std::move(gate)), id_(id), evicted_(std::move(evicted)), frame_read_(std::move(frame_read)) {}
    Place(Place&&) noexcept = default;
    Place& operator=(Place&&) noexcept = default;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { release(); }
    void release() {
      if (gate_) std::exchange(gate_, nullptr)->leave(id_);
    }
    [[nodiscard]] StopReceiver& evicted() noexcept { return evicted_; }
    // The lane's first frame has been read whole: it is being proved now.
    void frame_read() noexcept {
      if (frame_read_) frame_read_->store(true, std::memory_order_release);
    }

   private:
    std::shared_ptr<HostLaneGate> gate_;
    std::uint64_t id_ = 0;
    StopReceiver evicted_;
    std::shared_ptr<std::atomic<bool>> frame_read_;
  };

  // Whether a lane's first frame waits whole, unread, on its connection.
  using FrameWaiting = std::function<bool()>;

  // A place for a new unproven lane of `lane`; at a cap the oldest
  // unproven lane of that name, or else the oldest of all, is evicted, of
  // those whose first frame is neither read nor (by `waiting`) there whole.
  // When there is none such, the new place comes evicted already.
  [[nodiscard]] Place enter(const std::string& lane, FrameWaiting waiting = {});
  // The place of the proved lane of `lane`; the one that held it is evicted.
  [[nodiscard]] Place take_over(const std::string& lane);

  // The capture's keyframe request, at most once per interval (a later ask
  // within it is served once at the interval's end, on `executor`).
  void request_keyframe(const boost::asio::any_io_executor& executor, const CaptureSignals& capture);

  // Unproven lanes holding a place now (tests).
  [[nodiscard]] std::size_t unproven() const;

 private:
  struct Entry {
    std::uint64_t id = 0;
    std::string lane;
    StopSender evict;
    std::shared_ptr<std::atomic<bool>> frame_read;
    FrameWaiting waiting;
  };
  [[nodiscard]] static bool first_frame_in(const Entry& entry);
  void leave(std::uint64_t id);

  HostLaneGateLimits limits_;
  mutable std::mutex mutex_;
  std::list<Entry> entries_;  // unproven, oldest first; guarded by mutex_
  std::list<Entry> proved_;   // one per lane name; guarded by mutex_
  std::uint64_t next_id_ = 1;  // guarded by mutex_
  std::optional<std::chrono::steady_clock::time_point> last_keyframe_;  // guarded by mutex_
  bool keyframe_scheduled_ = false;                                     // guarded by mutex_
};

}  // namespace kavlud::transport
