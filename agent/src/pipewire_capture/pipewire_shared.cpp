#include "pipewire_capture/pipewire_shared.hpp"

#include <pipewire/pipewire.h>

namespace kavlud::pipewire {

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

void PipeWireLoopHandle::quit() {
  std::lock_guard lock(mutex_);
  if (loop_ != nullptr) pw_main_loop_quit(loop_);
}

}  // namespace kavlud::pipewire
