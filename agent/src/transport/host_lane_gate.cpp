#include "transport/host_lane_gate.hpp"

#include "common/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace kavlud::transport {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

bool HostLaneGate::first_frame_in(const Entry& entry) {
  if (entry.frame_read && entry.frame_read->load(std::memory_order_acquire)) return true;
  return entry.waiting && entry.waiting();
}

HostLaneGate::Place HostLaneGate::enter(const std::string& lane, FrameWaiting waiting) {
  auto [evict, evicted] = make_stop_signal();
  auto frame_read = std::make_shared<std::atomic<bool>>(false);
  std::list<Entry> dropped;  // their signals fire outside the lock
  std::uint64_t id = 0;
  bool turned_away = false;
  {
    std::lock_guard lock(mutex_);
    const auto same_name = [&](const Entry& e) { return e.lane == lane; };
    const auto evictable = [](const Entry& e) { return !first_frame_in(e); };
    const auto evictable_of_name = [&](const Entry& e) { return same_name(e) && evictable(e); };
    // Makes room by dropping the oldest entry `match` takes; false when
    // every candidate has its first frame in.
    const auto make_room = [&](const auto& match) {
      const auto it = std::find_if(entries_.begin(), entries_.end(), match);
      if (it == entries_.end()) return false;
      dropped.splice(dropped.end(), entries_, it);
      return true;
    };
    if (static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), same_name)) >=
        std::max<std::size_t>(limits_.unproven_per_name, 1))
      turned_away = !make_room(evictable_of_name);
    if (!turned_away && entries_.size() >= std::max<std::size_t>(limits_.unproven_in_all, 1))
      turned_away = !make_room(evictable);
    id = next_id_++;
    if (!turned_away) entries_.push_back(Entry{id, lane, std::move(evict), frame_read, std::move(waiting)});
  }
  for (Entry& entry : dropped) entry.evict.set(true);
  if (turned_away) {
    evict.set(true);
    return Place(nullptr, id, std::move(evicted));
  }
  return Place(shared_from_this(), id, std::move(evicted), std::move(frame_read));
}

HostLaneGate::Place HostLaneGate::take_over(const std::string& lane) {
  auto [evict, evicted] = make_stop_signal();
  std::list<Entry> dropped;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(proved_.begin(), proved_.end(), [&](const Entry& e) { return e.lane == lane; });
    if (it != proved_.end()) dropped.splice(dropped.end(), proved_, it);
    id = next_id_++;
    proved_.push_back(Entry{id, lane, std::move(evict), nullptr, {}});
  }
  for (Entry& entry : dropped) entry.evict.set(true);
  return Place(shared_from_this(), id, std::move(evicted));
}

void HostLaneGate::leave(std::uint64_t id) {
  std::list<Entry> gone;  // released outside the lock
  std::lock_guard lock(mutex_);
  const auto matches = [id](const Entry& e) { return e.id == id; };
  if (auto it = std::find_if(entries_.begin(), entries_.end(), matches); it != entries_.end())
    gone.splice(gone.end(), entries_, it);
  else if (auto live = std::find_if(proved_.begin(), proved_.end(), matches); live != proved_.end())
    gone.splice(gone.end(), proved_, live);
}

std::size_t HostLaneGate::unproven() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void HostLaneGate::request_keyframe(const asio::any_io_executor& executor, const CaptureSignals& capture) {
  Clock::time_point due;
  bool at_once = false;
  {
    std::lock_guard lock(mutex_);
    const Clock::time_point now = Clock::now();
    if (!last_keyframe_ || now - *last_keyframe_ >= limits_.keyframe_interval) {
      last_keyframe_ = now;
      at_once = true;
    } else {
      if (keyframe_scheduled_) return;
      keyframe_scheduled_ = true;
      due = *last_keyframe_ + limits_.keyframe_interval;
    }
  }
  if (at_once) {
    capture.request_keyframe();
    return;
  }
  auto later = [](std::shared_ptr<HostLaneGate> gate, CaptureSignals signals,
                  Clock::time_point at) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, at);
    auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (error) co_return;  // the runtime is stopping
    {
      std::lock_guard lock(gate->mutex_);
      gate->keyframe_scheduled_ = false;
      gate->last_keyframe_ = Clock::now();
    }
    signals.request_keyframe();
  };
  spawn(executor, "relay", later(shared_from_this(), capture, due));
}

}  // namespace kavlud::transport
