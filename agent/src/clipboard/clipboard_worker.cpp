#include "clipboard/clipboard_worker.hpp"

#include "common/log.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <system_error>
#include <utility>

namespace kavlud::clipboard {

// The incoming slot: the latest message not yet taken, with a version, and
// the eventfd that wakes the worker.
struct ClipboardSharing::Slot {
  std::mutex mutex;
  std::optional<IncomingClipboard> value;  // guarded by mutex
  std::uint64_t version = 0;               // guarded by mutex
  bool closed = false;                     // guarded by mutex
  int wake = -1;

  Slot() : wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Slot() {
    if (wake >= 0) ::close(wake);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  void notify() const {
    if (wake < 0) return;
    const std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof(one));
  }
  void drain() const {
    std::uint64_t count = 0;
    if (wake >= 0) (void)!::read(wake, &count, sizeof(count));
  }
};

namespace {

using Slot = ClipboardSharing::Slot;

std::string send_error(SendStatus status) {
  return status == SendStatus::closed ? "channel closed" : "no available capacity";
}

class Worker {
 public:
  Worker(ClipboardSharingInputs inputs, std::shared_ptr<Slot> slot)
      : in_(std::move(inputs)), slot_(std::move(slot)) {}

  void run(const StopReceiver& thread_stop) {
    for (;;) {
      if (should_stop(thread_stop)) break;
      pass();
      park(thread_stop);
    }
    connection_.reset();
  }

 private:
  bool should_stop(const StopReceiver& thread_stop) {
    if (stop_requested(in_.stop) || stop_requested(thread_stop) || in_.sender.is_closed()) return true;
    std::lock_guard lock(slot_->mutex);
    return slot_->closed;
  }

  void take_incoming() {
    std::lock_guard lock(slot_->mutex);
    if (slot_->version == taken_) return;
    taken_ = slot_->version;
    if (slot_->value) {
      pending_ = std::move(slot_->value);
      slot_->value.reset();
    }
  }

  std::optional<std::string> flush_ack() {
    if (!ack_) return std::nullopt;
    std::vector<std::uint8_t> frame = *ack_;
    const SendStatus status = in_.sender.try_send(std::move(frame));
    if (status != SendStatus::sent) return send_error(status);
    ack_.reset();
    return std::nullopt;
  }

  void pass() {
    take_incoming();
    if (!in_.gate || !in_.gate()) {
      connection_.reset();
      last_text_.reset();
      pending_.reset();
      ack_.reset();
      return;
    }
    std::optional<std::string> error = step();
    if (!error) {
      last_error_.reset();
      return;
    }
    if (!last_error_ || *last_error_ != *error) log_line("clipboard", "sync failed, will retry: " + *error);
    last_error_ = std::move(error);
  }

  // Steps 4 to 10 of a pass; the pass's error, if any.
  std::optional<std::string> step() {
    if (!connection_) {
      auto opened = in_.open ? in_.open() : std::unexpected(std::string("No clipboard is available"));
      if (!opened) return opened.error();
      connection_ = std::move(*opened);
    }
    if (auto failed = flush_ack()) return failed;
    bool applied = false;
    if (pending_) {
      auto set = connection_->set_text(pending_->content);
      if (!set) return set.error();
      if (pending_->request_id) {
        ack_ = clipboard_frame(clipboard_ack_message(pending_->content, *pending_->request_id));
      }
      last_text_ = std::move(pending_->content);
      pending_.reset();
      applied = true;
    }
    if (auto failed = flush_ack()) return failed;
    if (applied) return std::nullopt;
    auto read = connection_->read_text();
    if (!read) return read.error();
    if (!*read || (*read)->oversized || (*read)->text.empty()) {
      last_text_.reset();
      return std::nullopt;
    }
    std::string& text = (*read)->text;
    if (last_text_ && *last_text_ == text) return std::nullopt;
    const SendStatus status = in_.sender.try_send(clipboard_frame(clipboard_change_message(text)));
    if (status != SendStatus::sent) return send_error(status);
    last_text_ = std::move(text);
    return std::nullopt;
  }

  // Waits up to the poll interval for a wake-up, serving the clipboard
  // connection meanwhile and looking at the stop signals every slice.
  void park(const StopReceiver& thread_stop) {
    const auto deadline = std::chrono::steady_clock::now() + in_.limits.poll;
    for (;;) {
      if (should_stop(thread_stop)) return;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      std::array<pollfd, 2> fds{pollfd{slot_->wake, POLLIN, 0},
                                pollfd{connection_ ? connection_->event_fd() : -1, POLLIN, 0}};
      const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::min(left, in_.limits.slice).count()));
      if (ready > 0 && (fds[1].revents & POLLIN) != 0 && connection_) connection_->serve();
      if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
        slot_->drain();
        return;
      }
    }
  }

  ClipboardSharingInputs in_;
  std::shared_ptr<Slot> slot_;
  std::uint64_t taken_ = 0;
  std::unique_ptr<ClipboardConnection> connection_;
  std::optional<std::string> last_text_;
  std::optional<IncomingClipboard> pending_;
  std::optional<std::vector<std::uint8_t>> ack_;
  std::optional<std::string> last_error_;
};

}  // namespace

ClipboardGate flag_gate(std::shared_ptr<std::atomic<bool>> flag) {
  return [flag = std::move(flag)] { return flag && flag->load(std::memory_order_acquire); };
}

ClipboardGate viewer_gate(std::shared_ptr<std::atomic<bool>> enabled, std::function<bool()> sas_confirmed) {
  return [enabled = std::move(enabled), sas_confirmed = std::move(sas_confirmed)] {
    return enabled && enabled->load(std::memory_order_acquire) && sas_confirmed && sas_confirmed();
  };
}

ClipboardSharing::~ClipboardSharing() {
  {
    std::lock_guard lock(slot_->mutex);
    slot_->closed = true;
  }
  slot_->notify();
  thread_.stop();
}

void ClipboardSharing::handle_clipboard_message(std::span<const std::uint8_t> payload) {
  std::optional<IncomingClipboard> incoming = read_clipboard_message(payload);
  if (!incoming) return;
  {
    std::lock_guard lock(slot_->mutex);
    slot_->value = std::move(incoming);
    ++slot_->version;
  }
  slot_->notify();
}

std::expected<std::unique_ptr<ClipboardSharing>, std::string> start_clipboard_sharing(ClipboardSharingInputs inputs) {
  auto slot = std::make_shared<Slot>();
  if (slot->wake < 0) {
    return std::unexpected("Could not start clipboard sharing: " + std::error_code(errno, std::system_category()).message());
  }
  std::unique_ptr<ClipboardSharing> sharing(new ClipboardSharing(slot));
  try {
    sharing->thread_ = NamedThread("kavlud-clipboard", [worker = std::make_shared<Worker>(std::move(inputs), slot)](
                                                           StopReceiver stop) { worker->run(stop); });
  } catch (const std::system_error& error) {
    return std::unexpected(std::string("Could not start clipboard sharing: ") + error.what());
  }
  return sharing;
}

std::function<std::expected<void, std::string>(transport::BridgeSender, StopReceiver)> host_clipboard_start(
    std::shared_ptr<std::atomic<bool>> control, ClipboardOpener open, ClipboardKeep keep) {
  return [control = std::move(control), open = std::move(open), keep = std::move(keep)](
             transport::BridgeSender sender, StopReceiver stop) -> std::expected<void, std::string> {
    ClipboardSharingInputs inputs;
    inputs.sender = std::move(sender);
    inputs.stop = std::move(stop);
    inputs.gate = flag_gate(control);
    inputs.open = open;
    auto started = start_clipboard_sharing(std::move(inputs));
    if (!started) return std::unexpected(std::move(started.error()));
    keep(std::shared_ptr<ClipboardSharing>(std::move(*started)));
    return {};
  };
}

std::function<std::expected<void, std::string>(transport::BridgeSender, StopReceiver, std::shared_ptr<std::atomic<bool>>)>
viewer_clipboard_start(std::function<bool()> sas_confirmed, ClipboardOpener open, ClipboardKeep keep) {
  return [sas_confirmed = std::move(sas_confirmed), open = std::move(open), keep = std::move(keep)](
             transport::BridgeSender sender, StopReceiver stop,
             std::shared_ptr<std::atomic<bool>> enabled) -> std::expected<void, std::string> {
    ClipboardSharingInputs inputs;
    inputs.sender = std::move(sender);
    inputs.stop = std::move(stop);
    inputs.gate = viewer_gate(std::move(enabled), sas_confirmed);
    inputs.open = open;
    auto started = start_clipboard_sharing(std::move(inputs));
    if (!started) return std::unexpected(std::move(started.error()));
    keep(std::shared_ptr<ClipboardSharing>(std::move(*started)));
    return {};
  };
}

}  // namespace kavlud::clipboard
