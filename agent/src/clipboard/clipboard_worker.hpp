#pragma once
// One clipboard worker per side of a session, on the thread
// "kavlud-clipboard": it sends local clipboard text that changed to the peer
// as type-3 frames, writes text received from the peer into the local
// clipboard and acknowledges a peer that asked for it. It polls the local
// clipboard every 750 ms and applies a peer's text at once. While the
// sharing gate is off (on the host: while the viewer has no control) it
// neither reads nor writes the clipboard and keeps no text.
//
// The ClipboardSharing handle owns the thread: dropping it stops and joins
// the worker, as do the session's stop signal and a closed frame queue.

#include "clipboard/clipboard_access.hpp"
#include "clipboard/clipboard_message.hpp"
#include "common/named_thread.hpp"
#include "common/watch.hpp"
#include "transport/bridge_queue.hpp"
#include "host_session/host_control.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kavlud::clipboard {

struct ClipboardWorkerLimits {
  std::chrono::milliseconds poll{750};  // between two passes unless woken
  std::chrono::milliseconds slice{50};  // how often a parked worker looks at the stop signal
};

// The sharing gate, read at every pass: on the host the session's control
// flag, on the viewer its start flag together with the confirmed SAS.
using ClipboardGate = std::function<bool()>;

// A gate that reads `flag` (null: always off).
[[nodiscard]] ClipboardGate flag_gate(std::shared_ptr<std::atomic<bool>> flag);

// The viewer's gate: `enabled` (the viewer start's flag) and, besides, the
// session's SAS confirmed (`sas_confirmed` true), so no clipboard text
// leaves or arrives before the user compared the codes.
[[nodiscard]] ClipboardGate viewer_gate(std::shared_ptr<std::atomic<bool>> enabled,
                                        std::function<bool()> sas_confirmed);

struct ClipboardSharingInputs {
  transport::BridgeSender sender;  // the session's outgoing frames; never waited on
  StopReceiver stop;    // the session's stop signal
  ClipboardGate gate;   // empty counts as off
  ClipboardOpener open;                      // the clipboard connection, opened on first need
  ClipboardWorkerLimits limits;
};

class ClipboardSharing final : public host_session::HostClipboardSink {
 public:
  ClipboardSharing(const ClipboardSharing&) = delete;
  ClipboardSharing& operator=(const ClipboardSharing&) = delete;
  // Closes the incoming slot, wakes the worker and joins it.
  ~ClipboardSharing() override;

  // Stores a peer's message for the worker (latest wins) and wakes it.
  // Bad input is dropped silently. Any thread.
  void handle_clipboard_message(std::span<const std::uint8_t> payload) override;

  struct Slot;

 private:
  friend std::expected<std::unique_ptr<ClipboardSharing>, std::string> start_clipboard_sharing(
      ClipboardSharingInputs inputs);
  explicit ClipboardSharing(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}

  std::shared_ptr<Slot> slot_;
  NamedThread thread_;
};

// Starts the worker. Fails with "Could not start clipboard sharing: {}" and
// the system's reason when the thread cannot start.
[[nodiscard]] std::expected<std::unique_ptr<ClipboardSharing>, std::string> start_clipboard_sharing(
    ClipboardSharingInputs inputs);

// Receives the handle of sharing that a session start began; whoever keeps
// it (the session's receive loop) stops and joins the worker by dropping it.
using ClipboardKeep = std::function<void(std::shared_ptr<ClipboardSharing> sharing)>;

// The host's start hook (HostSessionHooks::start_clipboard): sharing gated by
// the session's control flag, so the host's clipboard is neither read nor
// written while the viewer has no control.
[[nodiscard]] std::function<std::expected<void, std::string>(transport::BridgeSender, StopReceiver)> host_clipboard_start(
    std::shared_ptr<std::atomic<bool>> control, ClipboardOpener open, ClipboardKeep keep);

// The viewer's start hook (RelayViewerHooks::start_clipboard): sharing gated
// by the start's flag and the session's confirmed SAS.
[[nodiscard]] std::function<std::expected<void, std::string>(transport::BridgeSender, StopReceiver,
                                                             std::shared_ptr<std::atomic<bool>>)>
viewer_clipboard_start(std::function<bool()> sas_confirmed, ClipboardOpener open, ClipboardKeep keep);

}  // namespace kavlud::clipboard
