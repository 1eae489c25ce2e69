#include "transport/lane_tables.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <chrono>

namespace kavlud::transport {
namespace asio = boost::asio;

void register_file_lane(FileLaneTable& table, std::size_t index, LaneSenderPtr sender) {
  LaneSenderPtr replaced;  // released outside the lock
  {
    std::lock_guard lock(table.mutex);
    if (index >= table.lanes.size()) return;
    replaced = std::exchange(table.lanes[index], std::move(sender));
    if (replaced) table.generation.fetch_add(1);
  }
}

void unregister_file_lane(FileLaneTable& table, std::size_t index, const LaneSenderPtr& sender) {
  LaneSenderPtr removed;
  {
    std::lock_guard lock(table.mutex);
    if (index >= table.lanes.size() || !sender || table.lanes[index] != sender) return;
    removed = std::move(table.lanes[index]);
    table.lanes[index].reset();
    table.generation.fetch_add(1);
  }
}

void reset_file_lanes(FileLaneTable& table) {
  std::array<LaneSenderPtr, kFileLaneCount> old;
  {
    std::lock_guard lock(table.mutex);
    bool any = false;
    for (const auto& lane : table.lanes) any = any || lane != nullptr;
    if (any) table.generation.fetch_add(1);
    old.swap(table.lanes);
  }
}

asio::awaitable<std::expected<void, std::string>> send_on_file_lanes(FileLaneTable& table, RelayFrameBytes frame) {
  const std::uint64_t start = table.next_lane.fetch_add(1);
  for (;;) {
    std::array<LaneSenderPtr, kFileLaneCount> lanes;
    {
      std::lock_guard lock(table.mutex);
      lanes = table.lanes;
    }
    bool any_full = false;
    for (std::size_t step = 0; step < lanes.size(); ++step) {
      const std::size_t index = static_cast<std::size_t>((start + step) % lanes.size());
      const LaneSenderPtr& lane = lanes[index];
      if (!lane) continue;
      switch (lane->try_send(std::move(frame))) {
        case SendStatus::sent:
          co_return std::expected<void, std::string>{};
        case SendStatus::full:
          any_full = true;
          break;
        case SendStatus::closed:
          unregister_file_lane(table, index, lane);
          break;
      }
    }
    if (!any_full) co_return std::unexpected(std::string(kFileLanesNotReady));
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

void set_video_lane(VideoLaneTable& table, std::size_t index, LaneSenderPtr sender) {
  LaneSenderPtr replaced;
  std::lock_guard lock(table.mutex);
  if (index >= table.lanes.size()) return;
  replaced = std::exchange(table.lanes[index], std::move(sender));
}

void clear_video_lane(VideoLaneTable& table, std::size_t index, const LaneSenderPtr& sender) {
  LaneSenderPtr removed;
  std::lock_guard lock(table.mutex);
  if (index >= table.lanes.size() || !sender || table.lanes[index] != sender) return;
  removed = std::move(table.lanes[index]);
  table.lanes[index].reset();
}

void clear_video_lanes(VideoLaneTable& table) {
  std::array<LaneSenderPtr, kVideoLaneCount> old;
  std::lock_guard lock(table.mutex);
  old.swap(table.lanes);
}

asio::awaitable<bool> deliver_viewer_video_frame(ViewerVideoQueueSlot& slot, std::vector<std::uint8_t> payload) {
  std::optional<ViewerVideoSender> sender;
  {
    std::lock_guard lock(slot.mutex);
    sender = slot.sender;
  }
  if (!sender || !*sender) co_return false;
  co_return co_await sender->send(std::move(payload));
}

namespace {
std::optional<unsigned> lane_number(std::string_view lane, std::string_view prefix, unsigned count) noexcept {
  if (!check_lane_name(lane) || !lane.starts_with(prefix)) return std::nullopt;
  const std::string_view digits = lane.substr(prefix.size());
  unsigned value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc{} || end != digits.data() + digits.size() || value >= count) return std::nullopt;
  return value;
}
}  // namespace

std::optional<unsigned> file_lane_index(std::string_view lane) noexcept {
  return lane_number(lane, kFileLanePrefix, kFileLaneCount);
}
std::optional<unsigned> video_lane_index(std::string_view lane) noexcept {
  return lane_number(lane, kVideoLanePrefix, kVideoLaneCount);
}

}  // namespace kavlud::transport
