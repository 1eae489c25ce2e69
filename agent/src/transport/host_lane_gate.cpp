#include "transport/host_lane_gate.hpp"

#include "common/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace kavlud::transport {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

HostLaneGate::Place HostLaneGate::enter(const std::string& lane) {
  auto [evict, evicted] = make_stop_signal();
  std::list<Entry> dropped;  // their signals fire outside the lock
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    const auto same_name = [&](const Entry& e) { return e.lane == lane; };
    if (static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), same_name)) >=
        std::max<std::size_t>(limits_.unproven_per_name, 1))
      dropped.splice(dropped.end(), entries_, std::find_if(entries_.begin(), entries_.end(), same_name));
    if (entries_.size() >= std::max<std::size_t>(limits_.unproven_in_all, 1))
      dropped.splice(dropped.end(), entries_, entries_.begin());
    id = next_id_++;
    entries_.push_back(Entry{id, lane, std::move(evict)});
  }
  for (Entry& entry : dropped) entry.evict.set(true);
  return Place(shared_from_this(), id, std::move(evicted));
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
    proved_.push_back(Entry{id, lane, std::move(evict)});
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
