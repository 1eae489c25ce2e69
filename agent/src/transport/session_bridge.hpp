#pragma once
// A session's bridge handle, and the bridge entries in the blocking form that
// plain threads (capture, cursor poll) use. A plain thread passes its own
// runtime, and the operation runs to completion on it before the call
// returns; never call these from a runtime task (block_on refuses a runtime
// worker thread), where the asynchronous forms of bridge_queue.hpp and
// display_frames.hpp serve directly.

#include "common/named_thread.hpp"
#include "common/process_instance.hpp"
#include "common/runtime.hpp"
#include "common/watch.hpp"
#include "transport/app_relay.hpp"
#include "transport/bridge_queue.hpp"
#include "video/display_message.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kavlud::transport {

// Says stop on the signal it holds when it is destroyed; moving it hands
// that on, and a moved-from guard says nothing.
class StopOnDestroy {
 public:
  StopOnDestroy() = default;
  explicit StopOnDestroy(StopSender stop) : stop_(std::move(stop)) {}
  StopOnDestroy(StopOnDestroy&&) noexcept = default;
  StopOnDestroy& operator=(StopOnDestroy&& other) noexcept {
    if (this != &other) {
      say_stop();
      stop_ = std::move(other.stop_);
    }
    return *this;
  }
  StopOnDestroy(const StopOnDestroy&) = delete;
  StopOnDestroy& operator=(const StopOnDestroy&) = delete;
  ~StopOnDestroy() { say_stop(); }

 private:
  void say_stop() noexcept {
    if (stop_) stop_.set(true);
    stop_ = StopSender{};
  }
  StopSender stop_;
};

// How a session owns a running bridge; dropping it (drop_relay_bridge) stops
// every task and thread of the bridge. Destroying it stops them too, but
// waits for the worker on the caller's thread.
struct RelayBridge {
  // The bridge's tasks emit "relay-closed" when they end only while true.
  std::shared_ptr<std::atomic<bool>> report_closure;
  // Starts false; the bridge's tasks and threads end once it reads true.
  StopSender stop;
  // True until the first "relay-closed" of this bridge, which clears it.
  std::shared_ptr<std::atomic<bool>> closure_pending;
  // The viewer's relay thread or the host's cursor poll thread, joined off
  // the caller's thread when the bridge is dropped.
  NamedThread worker;
  // Declared last, so destroyed first: the viewer's thread holds a sender of
  // the stop signal itself, and would never end while the worker's
  // destructor waited for it.
  StopOnDestroy stop_on_destroy{};
};

// A bridge handle with its stop signal's first receiver; closure pending, no
// worker yet.
[[nodiscard]] std::pair<RelayBridge, StopReceiver> make_relay_bridge(bool report_closure);

// Joins the worker threads of dropped bridges on a thread of its own, so that
// the code dropping a bridge never waits for its worker. The process's one is
// held by a ProcessInstance<BridgeJoiner> that the program's start-up context
// owns; tests that drop bridges create one. Destroying it waits for every
// worker handed to it.
class BridgeJoiner {
 public:
  BridgeJoiner();
  BridgeJoiner(const BridgeJoiner&) = delete;
  BridgeJoiner& operator=(const BridgeJoiner&) = delete;
  ~BridgeJoiner();

  // Takes `worker` (already told to stop) and joins it soon.
  void join_later(NamedThread worker);
  // Workers handed over and not yet joined.
  [[nodiscard]] std::size_t pending() const;

 private:
  void run(StopReceiver stop);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<NamedThread> workers_;  // guarded by mutex_
  std::size_t joining_ = 0;           // guarded by mutex_
  bool stopping_ = false;             // guarded by mutex_
  NamedThread thread_;                // declared last: started once the rest is ready
};

// Says stop to the bridge's tasks and releases the handle. The worker thread,
// when there is one, goes to the process's BridgeJoiner, so the caller never
// waits for it; without one it is joined by a helper thread of its own.
void drop_relay_bridge(RelayBridge bridge);

// The bridge as the application-wide relay state keeps it: destroying the
// result drops the bridge with drop_relay_bridge.
[[nodiscard]] std::unique_ptr<DroppableBridge> make_droppable_bridge(RelayBridge bridge);

// The blocking bridge entries; see bridge_queue.hpp and display_frames.hpp
// for what each reports. A full queue in send_relay_packet_blocking drops the
// frame and says so with RelaySendFailure::full. Throw RuntimeStopped when
// `runtime` stops first.
[[nodiscard]] std::expected<void, RelaySendError> send_relay_packet_blocking(Runtime& runtime, RelayHandle handle,
                                                                             RelayFrameBytes frame);
[[nodiscard]] std::expected<void, std::string> queue_relay_frame_blocking(Runtime& runtime, RelayHandle handle,
                                                                          RelayFrameBytes frame);
[[nodiscard]] std::expected<void, std::string> send_display_message_blocking(Runtime& runtime, RelayHandle handle,
                                                                             video::DisplayMessage message);
[[nodiscard]] std::expected<void, std::string> publish_display_message_blocking(Runtime& runtime,
                                                                                std::vector<RelayHandle> handles,
                                                                                video::DisplayMessage message);

}  // namespace kavlud::transport
