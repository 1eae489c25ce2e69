#include "pipewire_capture/pipewire_capture.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/log.hpp"
#include "pipewire_capture/shared_texts.hpp"

namespace kavlud::pipewire_capture {

namespace {

CaptureStartFailure failure(std::string message, bool from_retained) { return {std::move(message), from_retained}; }

std::uint32_t node_for_index(const std::vector<PortalStream>& streams, std::uint32_t index) {
  if (streams.empty()) return 0;
  return index < streams.size() ? streams[index].node_id : streams.front().node_id;
}

// Why a retained session cannot be reused; first match wins.
std::string unusable_reason(PortalCaptureSession& session) {
  if (session.shared->stop_requested) return "session stopped";
  if (auto error = session.shared->recorded_error()) return "session failed: " + *error;
  bool pipewire_done = true;
  bool portal_done = true;
  {
    std::lock_guard lock(session.pipewire_thread_mutex);
    pipewire_done = !session.pipewire_thread || !session.pipewire_thread->running();
  }
  {
    std::lock_guard lock(session.portal_thread_mutex);
    portal_done = !session.portal_thread || !session.portal_thread->running();
  }
  if (pipewire_done && portal_done) return "both portal and pipewire threads finished";
  if (pipewire_done) return "pipewire thread finished";
  if (portal_done) return "portal thread finished";
  return "unexpectedly unreusable";
}

void join_portal_thread(std::optional<SessionThread>& thread) {
  if (thread) thread->join();
}

SessionThread start_pipewire_thread(const std::shared_ptr<PipeWireShared>& shared, std::vector<PortalStream> streams,
                                    UniqueFd fd, std::uint32_t node,
                                    const std::shared_ptr<PipeWireLoopHandle>& loop_handle,
                                    const PipeWireStreamTimeouts& timeouts) {
  auto fd_holder = std::make_shared<UniqueFd>(std::move(fd));
  return SessionThread("pipewire", [shared, streams = std::move(streams), fd_holder, node, loop_handle,
                                    timeouts]() mutable {
    run_pipewire_main_loop(shared, std::move(streams), std::move(*fd_holder), node, loop_handle, timeouts);
  });
}

}  // namespace

SessionThread::SessionThread(std::string_view name, std::function<void()> body)
    : thread_(name, [state = state_, body = std::move(body)](StopReceiver) {
        // The named thread writes what escaped the body into the log.
        try {
          body();
        } catch (...) {
          state->failed = true;
          state->finished = true;
          throw;
        }
        state->finished = true;
      }) {}

PortalCaptureSession::~PortalCaptureSession() { stop_pipewire_threads(*this); }

PipeWireCapture::~PipeWireCapture() {
  if (session) release_capture_client(*session);
}

std::expected<UniqueFd, std::string> dup_pipewire_fd(int fd) {
  if (fd < 0) return UniqueFd();
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(fmt::format("dup(PipeWire fd) failed: {}", std::strerror(errno)));
  return UniqueFd(copy);
}

std::expected<std::uint32_t, std::string> find_display_node(PipeWireShared& shared, std::uint32_t index) {
  std::uint32_t node = 0;
  {
    std::lock_guard lock(shared.streams_mutex);
    if (index >= shared.streams.size()) {
      return std::unexpected(fmt::format("Display {} is unavailable in PipeWire", std::uint64_t{index} + 1));
    }
    node = shared.streams[index].node_id;
  }
  shared.requested_node = node;
  return node;
}

bool portal_session_alive(PortalCaptureSession& session) {
  if (session.shared->stop_requested || session.shared->error_recorded) return false;
  {
    std::lock_guard lock(session.pipewire_thread_mutex);
    if (!session.pipewire_thread || !session.pipewire_thread->running()) return false;
  }
  std::lock_guard lock(session.portal_thread_mutex);
  return session.portal_thread && session.portal_thread->running();
}

StreamGeneration live_stream_generation(PortalCaptureSession& session, std::uint32_t node) {
  if (!portal_session_alive(session)) return {};
  return pipewire_stream_generation(*session.shared, node);
}

namespace {
// Under the session lock: takes the place kept for the ReleaseAll of the last
// client again once the queue has room. False while it is full.
bool keep_release_place(PortalCaptureSession& session) {
  if (session.release_place) return true;
  if (!session.input_sender) return false;
  auto place = session.input_sender->try_reserve();
  if (!place) return false;
  session.release_place.emplace(std::move(*place));
  return true;
}
}  // namespace

void release_capture_client(PortalCaptureSession& session) {
  std::lock_guard lock(session.input_mutex);
  if (session.shared->capture_clients == 0) return;
  if (--session.shared->capture_clients != 0) return;
  if (session.input_sender &&
      session.input_sender->try_send(PortalInputAction(ReleaseAll{})) == SendStatus::full && session.release_place) {
    // Behind everything already queued, as a plain send would be.
    (void)std::exchange(session.release_place, std::nullopt)->send(PortalInputAction(ReleaseAll{}));
    (void)keep_release_place(session);
  }
  log_line(log_area, "capture idle; retaining healthy RemoteDesktop session");
}

void stop_pipewire_threads(PortalCaptureSession& session) {
  if (session.shared) request_pipewire_stop(*session.shared);
  {
    std::lock_guard lock(session.input_mutex);
    session.release_place.reset();
    session.input_sender.reset();
  }
  if (session.loop_handle) session.loop_handle->quit();
  std::optional<SessionThread> pipewire_thread;
  {
    std::lock_guard lock(session.pipewire_thread_mutex);
    pipewire_thread = std::move(session.pipewire_thread);
    session.pipewire_thread.reset();
  }
  if (pipewire_thread) pipewire_thread->join();
  std::optional<SessionThread> portal_thread;
  {
    std::lock_guard lock(session.portal_thread_mutex);
    portal_thread = std::move(session.portal_thread);
    session.portal_thread.reset();
  }
  if (portal_thread) portal_thread->join();
}

std::expected<std::span<const std::uint8_t>, video::StreamFrameError> take_pipewire_frame(PipeWireCapture& capture) {
  PipeWireShared& shared = *capture.shared;
  if (shared.error_recorded) {
    return std::unexpected(video::StreamFrameError{video::StreamFrameError::Kind::fatal, shared.recorded_error().value_or("")});
  }
  const StreamGeneration before = pipewire_stream_generation(shared, capture.node);
  if (!before.usable) {
    return std::unexpected(
        video::StreamFrameError{video::StreamFrameError::Kind::would_block, "pipewire stream is not currently streaming"});
  }
  {
    std::lock_guard lock(shared.frame_mutex);
    const FrameSlot& slot = shared.frame;
    if (slot.node != capture.node || slot.generation != before.generation || slot.pixels.empty() ||
        (capture.acked_sequence && slot.sequence == *capture.acked_sequence)) {
      return std::unexpected(video::StreamFrameError{video::StreamFrameError::Kind::would_block, "pipewire frame pending"});
    }
    capture.pending_sequence = slot.sequence;
    capture.pending_generation = before.generation;
    capture.width = slot.width;
    capture.height = slot.height;
    // The buffer is reused and only grows.
    capture.frame.assign(slot.pixels.begin(), slot.pixels.end());
  }
  const StreamGeneration after = pipewire_stream_generation(shared, capture.node);
  if (!after.usable || after.generation != before.generation) {
    forget_pipewire_frame(capture);
    return std::unexpected(
        video::StreamFrameError{video::StreamFrameError::Kind::would_block, "pipewire stream changed while copying frame"});
  }
  return std::span<const std::uint8_t>(capture.frame);
}

bool pipewire_frame_current_locked(const PipeWireCapture& capture) {
  const PipeWireShared& shared = *capture.shared;
  return capture.pending_generation && shared.streaming && capture.node != 0 && shared.current_node == capture.node &&
         !shared.error_recorded && !shared.stop_requested && shared.generation == *capture.pending_generation;
}

bool pipewire_frame_still_current(PipeWireCapture& capture) {
  if (!capture.pending_generation) return false;
  std::lock_guard lock(capture.shared->state_lock);
  if (!pipewire_frame_current_locked(capture)) return false;
  confirm_pipewire_frame(capture);
  return true;
}

void forget_pipewire_frame(PipeWireCapture& capture) {
  capture.pending_sequence.reset();
  capture.pending_generation.reset();
}

void confirm_pipewire_frame(PipeWireCapture& capture) {
  if (capture.pending_sequence) capture.acked_sequence = capture.pending_sequence;
  forget_pipewire_frame(capture);
}

std::expected<void, std::string> change_pipewire_display(PipeWireCapture& capture, std::uint32_t index) {
  PortalCaptureSession& session = *capture.session;
  PipeWireShared& shared = *capture.shared;
  std::uint32_t node = 0;
  {
    std::lock_guard lock(shared.streams_mutex);
    if (index >= shared.streams.size()) {
      return std::unexpected(fmt::format("Display {} is unavailable in PipeWire", std::uint64_t{index} + 1));
    }
    node = shared.streams[index].node_id;
  }
  if (node == capture.node) return {};
  session.loop_handle->quit();
  std::lock_guard thread_lock(session.pipewire_thread_mutex);
  if (session.pipewire_thread) {
    session.pipewire_thread->join();
    const bool failed = session.pipewire_thread->failed();
    session.pipewire_thread.reset();
    if (failed) return std::unexpected(std::string("The PipeWire stream did not stop during display change"));
  }
  // The quit was meant for the thread just joined. A stop that raced with it
  // has set the stop flag first, which the next thread looks at before it
  // runs its loop.
  session.loop_handle->rearm();
  shared.requested_node = node;
  {
    std::lock_guard lock(shared.state_lock);
    shared.current_node = node;
  }
  reset_pipewire_frame_state(shared);
  auto fd = dup_pipewire_fd(session.portal_fd.get());
  if (!fd) return std::unexpected(fd.error());
  std::vector<PortalStream> streams;
  {
    std::lock_guard lock(shared.streams_mutex);
    streams = shared.streams;
  }
  try {
    session.pipewire_thread.emplace(start_pipewire_thread(capture.shared, std::move(streams), std::move(*fd), node,
                                                          session.loop_handle, session.stream_timeouts));
  } catch (const std::system_error& error) {
    return std::unexpected(fmt::format("Could not restart the PipeWire stream: {}", error.what()));
  }
  capture.node = node;
  forget_pipewire_frame(capture);
  return {};
}

void PipeWireCaptureService::configure(PipeWireCaptureSettings settings) {
  std::lock_guard lock(settings_mutex_);
  settings_ = std::move(settings);
}

std::shared_ptr<PortalCaptureSession> PipeWireCaptureService::retained_session() {
  std::lock_guard lock(retained_mutex_);
  return retained_;
}

void PipeWireCaptureService::set_permission_listener(std::function<void(bool waiting)> listener) {
  std::lock_guard lock(listener_mutex_);
  permission_listener_ = std::move(listener);
}

void PipeWireCaptureService::tell_permission_wait(bool waiting) {
  std::function<void(bool)> listener;
  {
    std::lock_guard lock(listener_mutex_);
    listener = permission_listener_;
  }
  if (listener) listener(waiting);
}

std::expected<std::unique_ptr<PipeWireCapture>, CaptureStartFailure> PipeWireCaptureService::start_pipewire_capture(
    std::uint32_t index, WatchReceiver<bool> cancel) {
  if (cancel && cancel.get()) return std::unexpected(failure(canceled_text, false));
  PipeWireCaptureSettings settings;
  {
    std::lock_guard lock(settings_mutex_);
    settings = settings_;
  }
  std::unique_lock start_lock(capture_start_lock_);
  std::unique_lock retained_lock(retained_mutex_);
  if (retained_) {
    std::shared_ptr<PortalCaptureSession> session = retained_;
    if (portal_session_alive(*session)) {
      auto node = find_display_node(*session->shared, index);
      if (!node) return std::unexpected(failure(node.error(), true));
      std::uint32_t clients = 0;
      {
        std::lock_guard lock(session->input_mutex);
        clients = ++session->shared->capture_clients;
      }
      log_line(log_area, fmt::format("reusing live RemoteDesktop session (capture clients: {})", clients));
      retained_lock.unlock();
      start_lock.unlock();
      return wait_first_frame(std::move(session), index, true, cancel, settings.capture);
    }
    retained_.reset();
    retained_lock.unlock();
    log_line(log_area, fmt::format("retained ACTIVE session not reusable ({}); replacing it", unusable_reason(*session)));
    stop_pipewire_threads(*session);
    session.reset();
    std::this_thread::sleep_for(settings.capture.replace_pause);
  } else {
    retained_lock.unlock();
  }

  auto session = std::make_shared<PortalCaptureSession>();
  session->shared = std::make_shared<PipeWireShared>();
  session->loop_handle = std::make_shared<PipeWireLoopHandle>();
  session->stream_timeouts = settings.stream;
  // One place more than the queue's limit, kept for the ReleaseAll of the
  // last capture client.
  auto [input_tx, input_rx] = make_channel<PortalInputAction>(settings.input_queue + 1);
  auto release_place = input_tx.try_reserve();
  // Room for the grant and a cancel text that may follow it.
  auto [startup_tx, startup_rx] = make_channel<PortalStartupMessage>(2);
  std::optional<SessionThread> portal_thread;
  try {
    auto args = std::make_shared<PortalThreadArgs>(PortalThreadArgs{std::move(startup_tx), std::move(input_rx),
                                                                     session->shared, cancel, index, settings.portal});
    portal_thread.emplace("portal", [args] { run_pipewire_capture_runtime(std::move(*args)); });
  } catch (const std::system_error& error) {
    return std::unexpected(failure(fmt::format("Could not start the portal thread: {}", error.what()), false));
  }
  auto fail_started = [&](std::string message) {
    request_pipewire_stop(*session->shared);
    join_portal_thread(portal_thread);
    return std::unexpected(failure(std::move(message), false));
  };

  // The portal's request shows the sharing dialog; its user may take a while.
  if (permission_waits_.fetch_add(1) == 0) tell_permission_wait(true);
  auto message = startup_rx.receive_blocking_for(settings.capture.permission);
  if (permission_waits_.fetch_sub(1) == 1) tell_permission_wait(false);
  if (!message) return fail_started("Waiting for remote desktop permission timed out");
  if (auto* error = std::get_if<std::string>(&*message)) return fail_started(*error);
  PortalGrant grant = std::move(std::get<PortalGrant>(*message));
  if (cancel && cancel.get()) return fail_started(canceled_text);  // the grant's descriptor closes with it

  const std::uint32_t node = node_for_index(grant.streams, index);
  session->shared->current_node = node;
  session->shared->requested_node = node;
  {
    std::lock_guard lock(session->shared->streams_mutex);
    session->shared->streams = grant.streams;
  }
  auto fd = dup_pipewire_fd(grant.pipewire_fd.get());
  if (!fd) return fail_started(fd.error());
  try {
    session->pipewire_thread.emplace(start_pipewire_thread(session->shared, grant.streams, std::move(*fd), node,
                                                           session->loop_handle, settings.stream));
  } catch (const std::system_error& error) {
    return fail_started(fmt::format("Could not start the PipeWire thread: {}", error.what()));
  }
  session->portal_thread = std::move(portal_thread);
  session->input_sender.emplace(std::move(input_tx));
  if (release_place) session->release_place.emplace(std::move(*release_place));
  session->portal_fd = std::move(grant.pipewire_fd);
  std::shared_ptr<PortalCaptureSession> previous;
  {
    std::lock_guard lock(retained_mutex_);
    previous = std::exchange(retained_, session);
  }
  start_lock.unlock();
  previous.reset();
  return wait_first_frame(std::move(session), index, false, cancel, settings.capture);
}

std::expected<std::unique_ptr<PipeWireCapture>, CaptureStartFailure> PipeWireCaptureService::wait_first_frame(
    std::shared_ptr<PortalCaptureSession> session, std::uint32_t index, bool reused, const WatchReceiver<bool>& cancel,
    const PipeWireCaptureTimeouts& timeouts) {
  PipeWireShared& shared = *session->shared;
  auto fail = [&](std::string message, bool from_retained) {
    release_capture_client(*session);
    return std::unexpected(failure(std::move(message), from_retained));
  };
  auto node_result = find_display_node(shared, index);
  if (!node_result) return fail(node_result.error(), reused);
  const std::uint32_t node = *node_result;

  auto capture = std::make_unique<PipeWireCapture>();
  capture->reused = reused;
  capture->shared = session->shared;
  capture->node = node;

  std::uint64_t baseline = 0;
  if (reused) {
    const StreamGeneration live = live_stream_generation(*session, node);
    bool usable_slot = false;
    std::uint64_t sequence = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    {
      std::lock_guard lock(shared.frame_mutex);
      const FrameSlot& slot = shared.frame;
      usable_slot = live.usable && slot.node == node && slot.generation == live.generation && slot.width >= 2 &&
                    slot.height >= 2 && !slot.pixels.empty();
      sequence = slot.sequence;
      width = slot.width;
      height = slot.height;
      baseline = slot.sequence;
    }
    if (usable_slot) {
      const StreamGeneration again = live_stream_generation(*session, node);
      if (again.usable && again.generation == live.generation) {
        log_line(log_area, fmt::format("bootstrapping retained static frame generation {}", sequence));
        capture->width = width;
        capture->height = height;
        capture->session = std::move(session);
        return capture;
      }
      log_line(log_area, fmt::format("retained frame generation {} invalidated by stream health", sequence));
    }
  }

  const auto limit = reused ? timeouts.first_frame_reused : timeouts.first_frame_new;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      std::string stream_text = "unknown stream node";
      {
        std::lock_guard lock(shared.streams_mutex);
        if (!shared.streams.empty()) {
          stream_text = format_stream_node(index < shared.streams.size() ? shared.streams[index] : shared.streams.front());
        }
      }
      // Whole seconds, as the limit is stated.
      const auto seconds = std::max<long long>(std::chrono::duration_cast<std::chrono::seconds>(limit).count(), 0);
      return fail(fmt::format("PipeWire did not send a new frame within {}s ({}). Check portal/PipeWire "
                              "compatibility and the kavlud-pipewire log",
                              seconds, stream_text),
                  reused);
    }
    if (cancel && cancel.get()) return fail(canceled_text, false);
    if (auto error = shared.recorded_error()) return fail(*error, reused);
    const StreamGeneration live = live_stream_generation(*session, node);
    if (live.usable) {
      bool ready = false;
      {
        std::lock_guard lock(shared.frame_mutex);
        const FrameSlot& slot = shared.frame;
        ready = slot.node == node && slot.generation == live.generation && slot.sequence != baseline &&
                slot.width >= 2 && slot.height >= 2 && !slot.pixels.empty();
        if (ready) {
          capture->width = slot.width;
          capture->height = slot.height;
        }
      }
      const StreamGeneration again = live_stream_generation(*session, node);
      if (ready && again.usable && again.generation == live.generation) {
        capture->acked_sequence = baseline;
        capture->session = std::move(session);
        return capture;
      }
    }
    std::this_thread::sleep_for(timeouts.poll);
  }
}

std::expected<void, std::string> PipeWireCaptureService::release_pipewire_session() {
  std::lock_guard start_lock(capture_start_lock_);
  std::shared_ptr<PortalCaptureSession> session;
  {
    std::lock_guard lock(retained_mutex_);
    if (!retained_) return {};
    const std::uint32_t clients = retained_->shared->capture_clients;
    if (clients != 0) return std::unexpected(fmt::format("PipeWire is still in use by active capture ({})", clients));
    session = std::move(retained_);
    retained_.reset();
  }
  log_line(log_area, "closing retained session after failed warm restart");
  stop_pipewire_threads(*session);
  return {};
}

bool PipeWireCaptureService::send_portal_input(const PortalInputAction& action) {
  std::shared_ptr<PortalCaptureSession> session = retained_session();
  if (!session || !portal_session_alive(*session)) return false;
  std::lock_guard lock(session->input_mutex);
  if ((session->shared->capture_clients == 0 && !std::holds_alternative<ReleaseAll>(action)) ||
      !session->input_sender) {
    return false;
  }
  // Nothing is queued without a place left behind it for the release.
  if (!keep_release_place(*session)) return false;
  return session->input_sender->try_send(PortalInputAction(action)) == SendStatus::sent;
}

bool PipeWireCaptureService::portal_input_available() {
  std::shared_ptr<PortalCaptureSession> session = retained_session();
  if (!session || !portal_session_alive(*session)) return false;
  std::lock_guard lock(session->input_mutex);
  return session->shared->capture_clients != 0 && session->input_sender.has_value();
}

std::optional<std::vector<video::DisplayInfo>> PipeWireCaptureService::list_pipewire_displays() {
  std::shared_ptr<PortalCaptureSession> session = retained_session();
  if (!session) return std::nullopt;
  std::vector<video::DisplayInfo> displays;
  std::lock_guard lock(session->shared->streams_mutex);
  for (std::size_t i = 0; i < session->shared->streams.size(); ++i) {
    const PortalStream& stream = session->shared->streams[i];
    const auto index = static_cast<std::uint32_t>(i);
    displays.push_back(video::DisplayInfo{index, std::max(stream.width, 2u), std::max(stream.height, 2u), stream.x,
                                          stream.y, video::display_label(index), index == 0});
  }
  return displays;
}

PipeWireCaptureSettings default_pipewire_capture_settings() {
  PipeWireCaptureSettings settings;
  settings.portal.token_store = RestoreTokenStore::from_environment();
  return settings;
}

PipeWireCaptureService* pipewire_capture_service() noexcept {
  return ProcessInstance<PipeWireCaptureService>::current();
}

}  // namespace kavlud::pipewire_capture
