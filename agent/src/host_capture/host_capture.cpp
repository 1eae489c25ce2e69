#include "host_capture/host_capture.hpp"

#include "common/log.hpp"
#include "host_session/capture_hub_publisher.hpp"
#include "parallel_transport/setup.hpp"
#include "session_registry/session_lookups.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace kavlud::host_capture {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kSuperseded = "host_transport_superseded";

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

long long whole_seconds(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Holds one count of the release counter for its life.
class ReleaseCount {
 public:
  explicit ReleaseCount(std::atomic<std::uint64_t>& counter) : counter_(&counter) { counter_->fetch_add(1); }
  ReleaseCount(const ReleaseCount&) = delete;
  ReleaseCount& operator=(const ReleaseCount&) = delete;
  ~ReleaseCount() {
    if (counter_ != nullptr) counter_->fetch_sub(1);
  }

 private:
  std::atomic<std::uint64_t>* counter_;
};

struct StartupFailure {
  std::string message;
  bool retained_session = false;
};

asio::awaitable<void> stop_capture(HostCapture& capture) {
  co_await video::stop_native_capture(capture.runtime, capture.slot);
}

// Starts the capture thread, stores its handle and waits for its start-up
// report.
asio::awaitable<std::expected<void, StartupFailure>> await_first_frame(std::shared_ptr<HostCapture> capture,
                                                                       std::optional<std::string> session_id,
                                                                       transport::RelayHandle own_handle) {
  video::CaptureServices services;
  services.displays = capture->backends.displays;
  std::weak_ptr<HostCapture> weak = capture;
  auto targets = [weak, own_handle]() -> std::vector<transport::RelayHandle> {
    std::vector<transport::RelayHandle> handles;
    if (auto held = weak.lock()) handles = held->live_handles();
    if (handles.empty() && own_handle) handles.push_back(own_handle);
    return handles;
  };
  services.publisher = std::make_shared<host_session::HubCapturePublisher>(capture->hub, capture->runtime, targets);
  services.signals = capture->signals;
  services.metrics = capture->metrics;
  services.capture_stopped = capture->backends.capture_stopped;
  services.mask = capture->backends.mask;
  services.stream_source = capture->backends.stream_source;

  auto started = video::start_native_capture(std::move(services), std::move(session_id));
  if (!started) co_return std::unexpected(StartupFailure{started.error(), false});
  Receiver<video::CaptureStartupResult> startup = std::move(started->startup);
  {
    auto slot = co_await capture->slot.lock();
    // A handle still there is let go: its stop signal closes, nobody joins it here.
    std::optional<video::CaptureHandle> previous = std::exchange(*slot, std::move(started->handle));
    if (capture->release_counter.load() > 0) (*slot)->thread.request_stop();
    slot.unlock();
    if (previous) previous->thread.request_stop();
  }
  std::optional<video::CaptureStartupResult> report = co_await startup.receive();
  std::optional<StartupFailure> failure;
  if (!report) {
    failure = StartupFailure{"Capture ended before the first frame", false};
  } else if (!*report) {
    failure = StartupFailure{report->error().message, report->error().reused_session};
  }
  if (failure) {
    co_await stop_capture(*capture);
    co_return std::unexpected(std::move(*failure));
  }
  co_return std::expected<void, StartupFailure>{};
}

// The restart's keys check: the given session's own cipher, or (without an
// id) whatever the lookups find for the active session.
std::expected<void, std::string> keys_ready(HostCapture& capture, sessions::SessionRegistry& registry,
                                            const std::optional<std::string>& session_id) {
  auto keys = sessions::lookup_session_keys(registry, capture.setups, session_id);
  if (!keys) return std::unexpected(keys.error());
  return {};
}

}  // namespace

std::vector<transport::RelayHandle> HostCapture::live_handles() const {
  std::lock_guard lock(live_mutex);
  std::vector<transport::RelayHandle> handles;
  handles.reserve(live.size());
  for (const LiveTransport& item : live) handles.push_back(item.handle);
  return handles;
}

std::shared_ptr<std::atomic<bool>> HostCapture::keyframe_flag() const {
  return std::shared_ptr<std::atomic<bool>>(signals, &signals->keyframe_requested);
}

bool PermissionWait::excuses_silence(const HostCapture& capture) {
  if (!capture.awaiting_permission()) {
    since_.reset();
    return false;
  }
  const auto now = std::chrono::steady_clock::now();
  if (!since_) {
    since_ = now;
    log_line("capture", "a capture start waits for the user's answer in the sharing dialog");
  }
  return now - *since_ < capture.limits.permission;
}

asio::awaitable<bool> watch_live_encoder(std::shared_ptr<HostCapture> capture, std::uint64_t baseline) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  PermissionWait permission;
  for (;;) {
    if (capture->published_frames() != baseline) co_return true;
    const bool held = (capture->backends.held_for_mask && capture->backends.held_for_mask()) ||
                      permission.excuses_silence(*capture);
    if (held) {
      deadline.reset();
    } else {
      const auto now = std::chrono::steady_clock::now();
      if (!deadline) deadline = now + capture->limits.encoder_watch;
      if (now >= *deadline) co_return false;
    }
    co_await pause(capture->limits.encoder_watch_pause);
  }
}

asio::awaitable<std::expected<void, std::string>> start_native_relay_capture_inner(
    std::shared_ptr<HostCapture> capture, sessions::SessionRegistry& registry, std::optional<std::string> session_id,
    bool preserve_display, bool verify) {
  AsyncMutex::Guard start = co_await capture->start_lock.lock();
  log_line("capture", fmt::format("start_native_relay_capture_inner session={} verify={} preserve_display={}",
                                  session_id.value_or("<none>"), verify, preserve_display));

  if (session_id) {
    auto hosts = co_await registry.host.lock();
    const sessions::HostSessionEntry* entry = sessions::find_host_session(*hosts, *session_id);
    if (entry != nullptr && entry->superseded) co_return std::unexpected(std::string(kSuperseded));
    if (entry == nullptr) co_return std::unexpected(fmt::format("Host session {} has already ended", *session_id));
  }

  bool alive = false;
  bool same_session = false;
  std::optional<std::string> owner;
  {
    auto slot = co_await capture->slot.lock();
    if (slot->has_value()) {
      alive = video::capture_alive(**slot);
      owner = (*slot)->session_id;
      same_session = owner == session_id;
    }
  }
  bool owner_registered = false;
  if (alive && !same_session && owner) {
    auto hosts = co_await registry.host.lock();
    owner_registered = sessions::find_host_session(*hosts, *owner) != nullptr;
  }
  const bool stale = alive && !same_session && !owner_registered;
  const bool watch = verify || (alive && !same_session && owner_registered);
  bool watch_failed = false;

  if (alive && !stale) {
    co_await collect_live_transports(capture, registry);
    const std::uint64_t baseline = capture->published_frames();
    capture->request_keyframe();
    if (!watch) co_return std::expected<void, std::string>{};
    if (co_await watch_live_encoder(capture, baseline)) co_return std::expected<void, std::string>{};
    log_line("capture", fmt::format("live encoder produced no frame for {}s; restarting",
                                    whole_seconds(capture->limits.encoder_watch)));
    watch_failed = true;
  }

  // The restart: always stop before starting, so two captures never run.
  bool single_session = false;
  {
    auto hosts = co_await registry.host.lock();
    single_session = hosts->size() < 2;
  }
  co_await stop_capture(*capture);
  if (single_session || stale || watch_failed) {
    capture->signals->frame_rate_level.store(0);
    capture->signals->wake.reset();
  }
  if (!preserve_display && capture->backends.restore_selected_display) capture->backends.restore_selected_display();
  co_await collect_live_transports(capture, registry);
  if (auto keys = keys_ready(*capture, registry, session_id); !keys) co_return std::unexpected(keys.error());
  transport::RelayHandle own_handle = co_await sessions::resolve_host_runtime(registry, session_id);

  const std::uint64_t baseline = capture->published_frames();
  const auto starting = std::chrono::steady_clock::now();
  auto first = co_await await_first_frame(capture, session_id, own_handle);
  if (!first) {
    if (!first.error().retained_session) co_return std::unexpected(first.error().message);
    const std::string e1 = first.error().message;
    log_line("pipewire", fmt::format("retained session did not resume ({}); retrying with a fresh portal", e1));
    if (capture->backends.await_pipewire_shutdown) {
      auto closed = co_await capture->backends.await_pipewire_shutdown();
      if (!closed) {
        co_return std::unexpected(fmt::format("{}; could not close stalled PipeWire session: {}", e1, closed.error()));
      }
    }
    co_await pause(capture->limits.fresh_portal_pause);
    auto second = co_await await_first_frame(capture, session_id, own_handle);
    if (!second) {
      co_return std::unexpected(fmt::format("{}; retry with a new PipeWire session: {}", e1, second.error().message));
    }
  }
  log_line("capture", fmt::format("capture started: its first frame is in, {} ms after the start",
                                  std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - starting)
                                      .count()));
  if (!watch) co_return std::expected<void, std::string>{};
  capture->request_keyframe();
  if (co_await watch_live_encoder(capture, baseline)) co_return std::expected<void, std::string>{};
  co_await stop_capture(*capture);
  co_return std::unexpected(fmt::format("Capture started but did not deliver a frame within {}s",
                                        whole_seconds(capture->limits.encoder_watch)));
}

asio::awaitable<void> stop_session_capture(std::shared_ptr<HostCapture> capture) {
  ReleaseCount releasing(capture->release_counter);
  {
    auto slot = co_await capture->slot.lock();
    if (slot->has_value()) (*slot)->thread.request_stop();
  }
  AsyncMutex::Guard start = co_await capture->start_lock.lock();
  co_await stop_capture(*capture);
}

asio::awaitable<void> release_host_capture(std::shared_ptr<HostCapture> capture, sessions::SessionRegistry& registry) {
  std::optional<ReleaseCount> releasing;
  {
    auto slot = co_await capture->slot.lock();
    auto hosts = co_await registry.host.lock();
    if (!slot->has_value()) {
      if (hosts->empty()) releasing.emplace(capture->release_counter);
    } else if (const auto& owner = (*slot)->session_id; owner) {
      if (sessions::find_host_session(*hosts, *owner) == nullptr) {
        (*slot)->thread.request_stop();
        releasing.emplace(capture->release_counter);
      }
    } else if (hosts->empty()) {
      (*slot)->thread.request_stop();
      releasing.emplace(capture->release_counter);
    }
  }
  AsyncMutex::Guard start = co_await capture->start_lock.lock();
  {
    auto hosts = co_await registry.host.lock();
    if (!hosts->empty()) co_return;
  }
  co_await stop_capture(*capture);
  capture->signals->keyframe_requested.store(false);
  capture->signals->frame_rate_level.store(0);
  capture->signals->wake.reset();
  if (capture->backends.set_selected_display) capture->backends.set_selected_display(0);
}

asio::awaitable<void> collect_live_transports(std::shared_ptr<HostCapture> capture,
                                              sessions::SessionRegistry& registry) {
  std::vector<LiveTransport> items;
  {
    auto hosts = co_await registry.host.lock();
    for (sessions::SessionLanes& lanes : sessions::collect_host_lanes(*hosts)) {
      if (!lanes.bridge_slot) continue;
      items.push_back(LiveTransport{std::move(lanes.cipher), std::move(lanes.bridge_slot)});
    }
  }
  std::vector<LiveTransport> from_setups;
  if (capture->setups != nullptr) {
    for (auto& [cipher, handle] : capture->setups->take_parallel_setups()) {
      if (handle) from_setups.push_back(LiveTransport{std::move(cipher), std::move(handle)});
    }
  }
  std::erase_if(items, [&](const LiveTransport& item) {
    return std::any_of(from_setups.begin(), from_setups.end(),
                       [&](const LiveTransport& other) { return other.handle == item.handle; });
  });
  for (LiveTransport& item : from_setups) items.push_back(std::move(item));
  std::vector<LiveTransport> old;
  {
    std::lock_guard lock(capture->live_mutex);
    old = std::exchange(capture->live, std::move(items));
  }
}

std::expected<void, std::string> set_sas_capture_mask(const HostCapture* capture, const video::SasOverlayArgs& args,
                                                     const video::SasMaskWindow* main_window) {
  video::SasMask& mask =
      capture != nullptr && capture->backends.mask != nullptr ? *capture->backends.mask : video::process_sas_mask();
  return video::apply_sas_capture_mask(mask, args, main_window, [capture] {
    if (capture != nullptr) capture->request_keyframe();
  });
}

}  // namespace kavlud::host_capture
