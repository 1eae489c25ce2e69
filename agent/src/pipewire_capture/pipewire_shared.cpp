#include "pipewire_capture/pipewire_shared.hpp"

#include <pipewire/pipewire.h>

namespace kavlud::pipewire_capture {

namespace {
// Under state_lock.
void invalidate_locked(PipeWireShared& shared) {
  shared.streaming = false;
  shared.frame_seen = false;
  shared.generation.fetch_add(1);
}
}  // namespace

std::optional<std::string> PipeWireShared::recorded_error() {
  std::lock_guard lock(error_mutex);
  return error;
}

void reset_pipewire_frame_state(PipeWireShared& shared) {
  {
    std::lock_guard lock(shared.state_lock);
    invalidate_locked(shared);
  }
  shared.changed.notify_all();
}

void record_pipewire_error(PipeWireShared& shared, std::string text) {
  {
    std::lock_guard lock(shared.state_lock);
    invalidate_locked(shared);
    {
      std::lock_guard error_lock(shared.error_mutex);
      shared.error = std::move(text);
    }
    shared.error_recorded = true;
  }
  shared.changed.notify_all();
}

void request_pipewire_stop(PipeWireShared& shared) {
  {
    std::lock_guard lock(shared.state_lock);
    invalidate_locked(shared);
    shared.stop_requested = true;
  }
  shared.changed.notify_all();
}

StreamGeneration pipewire_stream_generation_locked(const PipeWireShared& shared, std::uint32_t node) {
  if (!shared.streaming || node == 0 || shared.current_node != node || shared.error_recorded ||
      shared.stop_requested) {
    return {};
  }
  return {true, shared.generation};
}

StreamGeneration pipewire_stream_generation(PipeWireShared& shared, std::uint32_t node) {
  std::lock_guard lock(shared.state_lock);
  return pipewire_stream_generation_locked(shared, node);
}

void PipeWireLoopHandle::set(pw_main_loop* loop, spa_source* wake) {
  std::lock_guard lock(mutex_);
  loop_ = loop;
  wake_ = loop != nullptr ? wake : nullptr;
}

void PipeWireLoopHandle::quit() {
  std::lock_guard lock(mutex_);
  quit_requested_ = true;
  if (loop_ == nullptr) return;
  // The event stays signalled until the loop dispatches it, so a loop that
  // is not running yet quits as soon as it runs.
  if (wake_ != nullptr) {
    pw_loop_signal_event(pw_main_loop_get_loop(loop_), wake_);
  } else {
    pw_main_loop_quit(loop_);
  }
}

}  // namespace kavlud::pipewire_capture
