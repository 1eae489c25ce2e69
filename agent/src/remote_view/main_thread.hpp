#pragma once
// How the remote view reaches the GTK main thread: the application shell
// posts a job to its main context. Tests post into a queue they drain.

#include "common/unique_function.hpp"

namespace kavlud::remote_view {

class MainThreadPoster {
 public:
  using Job = detail::UniqueFunction<void()>;
  MainThreadPoster() = default;
  MainThreadPoster(const MainThreadPoster&) = delete;
  MainThreadPoster& operator=(const MainThreadPoster&) = delete;
  virtual ~MainThreadPoster() = default;

  // Queues `job` to run once on the main thread; false when it cannot be
  // queued (the job is then dropped unrun). Any thread; never blocks.
  virtual bool post(Job job) = 0;
  // Whether the caller runs on the main thread.
  [[nodiscard]] virtual bool on_main_thread() const = 0;
};

}  // namespace kavlud::remote_view
