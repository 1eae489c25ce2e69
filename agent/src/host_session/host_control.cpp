#include "host_session/host_control.hpp"

#include "common/channel.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "platform/text.hpp"
#include "transport/display_frames.hpp"
#include "transport/frame.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <exception>
#include <utility>
#include <variant>

namespace kavlud::host_session {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

nlohmann::json session_json(const std::optional<std::string>& session_id) {
  return session_id ? nlohmann::json(*session_id) : nlohmann::json(nullptr);
}

std::optional<std::string_view> payload_text(const std::vector<std::uint8_t>& payload) {
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  if (!platform::is_valid_utf8(text)) return std::nullopt;
  return text;
}

bool flag(const std::shared_ptr<std::atomic<bool>>& value) { return value && value->load(std::memory_order_acquire); }

void bump_wake(const HostControlInputs& inputs) { video::bump_wake_counter(inputs.links.capture->wake); }

void set_keyframe_wanted(const HostControlInputs& inputs) {
  inputs.links.capture->keyframe_requested.store(true, std::memory_order_release);
}

// The per-run state of the loop, shared by its branches (one strand).
struct ControlState {
  Clock::time_point last_heard;
  bool keepalive_seen = false;
  bool input_status_sent = false;
};

enum class LoopEnd : std::uint8_t { stopped, lane_ended, silent };

std::string_view fs_answer_kind(std::string_view request_kind) {
  if (request_kind == "fs-roots") return "fs-roots-result";
  if (request_kind == "fs-list") return "fs-list-result";
  return "fs-walk-result";
}

std::string_view file_event_name(std::uint8_t type) {
  switch (type) {
    case transport::FRAME_FILE_META:
      return "file-transfer-meta";
    case transport::FRAME_FILE_ACK:
      return "file-transfer-ack";
    case transport::FRAME_FILE_DONE:
      return "file-transfer-done";
    default:
      return "file-transfer-cancel";
  }
}

// Side task: the background thumbnail for a type-7 request.
asio::awaitable<void> send_background_task(HostControlInputs inputs) {
  std::shared_ptr<HostSessionSinks> sinks = inputs.sinks;
  auto make = [sinks]() { return sinks->background_thumbnail(); };
  std::optional<std::vector<std::uint8_t>> jpeg;
  try {
    jpeg = co_await inputs.links.runtime->run_blocking(std::move(make));
  } catch (const std::exception&) {
    co_return;  // a failed job sends nothing
  }
  if (!jpeg || jpeg->empty()) co_return;
  (void)co_await transport::send_background_thumbnail(inputs.links.bridge, std::move(*jpeg));
}

// Side task: the answer to one file-system request.
// The error answer to a file-system request, on the main channel.
asio::awaitable<void> send_fs_error(const HostControlInputs& inputs, const FsRequestHead& head,
                                    const std::string& message) {
  nlohmann::ordered_json error;
  error["type"] = fs_answer_kind(head.kind);
  error["id"] = head.id;
  error["error"] = message;
  const std::string body = error.dump();
  std::vector<std::uint8_t> payload(body.begin(), body.end());
  auto sent = co_await transport::send_file_transfer_packet(inputs.links.bridge, transport::FRAME_FILE_META,
                                                           std::move(payload));
  if (!sent) log_line("file-transfer", "filesystem response failed: " + sent.error());
}

// Frees a place of the file-system requests in flight when it goes.
struct FsRequestPlace {
  std::shared_ptr<std::atomic<std::size_t>> count;
  explicit FsRequestPlace(std::shared_ptr<std::atomic<std::size_t>> taken) : count(std::move(taken)) {}
  FsRequestPlace(FsRequestPlace&& other) noexcept : count(std::move(other.count)) {}
  FsRequestPlace(const FsRequestPlace&) = delete;
  FsRequestPlace& operator=(const FsRequestPlace&) = delete;
  FsRequestPlace& operator=(FsRequestPlace&&) = delete;
  ~FsRequestPlace() {
    if (count) count->fetch_sub(1, std::memory_order_acq_rel);
  }
};

asio::awaitable<void> send_fs_answer_task(HostControlInputs inputs, FsRequestHead head, std::string text,
                                          FsRequestPlace place) {
  const FsRequestPlace held = std::move(place);
  std::shared_ptr<HostSessionSinks> sinks = inputs.sinks;
  auto job = [sinks, head, text]() { return sinks->handle_fs_request(head, text); };
  std::expected<nlohmann::json, std::string> answer = std::unexpected(std::string());
  try {
    answer = co_await inputs.links.runtime->run_blocking(std::move(job));
  } catch (...) {
    answer = std::unexpected(describe_exception(std::current_exception()));
  }
  std::string body;
  if (answer) {
    body = answer->dump();
  } else {
    nlohmann::ordered_json error;
    error["type"] = fs_answer_kind(head.kind);
    error["id"] = head.id;
    error["error"] = answer.error();
    body = error.dump();
  }
  std::vector<std::uint8_t> payload(body.begin(), body.end());
  auto sent = co_await transport::send_file_transfer_packet(inputs.links.bridge, transport::FRAME_FILE_META,
                                                           std::move(payload));
  if (!sent) log_line("file-transfer", "filesystem response failed: " + sent.error());
}

asio::awaitable<void> handle_input(const HostControlInputs& inputs, ControlState& state,
                                   const std::vector<std::uint8_t>& payload) {
  bump_wake(inputs);
  const std::optional<std::string_view> text = payload_text(payload);
  if (!text) co_return;
  const std::optional<std::expected<bool, std::string>> taken =
      inputs.sinks->dispatch_input_event(*text, flag(inputs.control_allowed));
  if (!taken) co_return;
  const std::expected<bool, std::string>& outcome = *taken;
  bool ok = false;
  std::string message;
  if (!outcome) {
    message = outcome.error();
  } else if (*outcome) {
    ok = true;
    message = kInputAccepted;
  } else {
    message = kInputViewOnly;
  }
  if (state.input_status_sent) {
    if (!ok) log_line("input", "remote injection failed: " + message);
    co_return;
  }
  state.input_status_sent = true;
  log_line("input", std::string("remote injection status ok=") + (ok ? "true" : "false") + ": " + message);
  nlohmann::ordered_json status;
  status["ok"] = ok;
  status["message"] = message;
  const std::string body = status.dump();
  const std::vector<std::uint8_t> status_payload(body.begin(), body.end());
  transport::RelayFrameBytes frame = transport::encode_relay_frame(transport::FRAME_INPUT_STATUS, status_payload);
  // A full bridge queue drops the status; the viewer then hears none.
  (void)co_await transport::send_relay_packet(inputs.links.bridge, std::move(frame));
}

asio::awaitable<void> handle_display(const HostControlInputs& inputs, const std::vector<std::uint8_t>& payload) {
  if (!payload_text(payload)) co_return;
  std::expected<video::DisplayMessage, std::string> message = video::parse_display_message(payload);
  if (!message) co_return;
  if (std::holds_alternative<video::DisplayListRequest>(*message)) {
    std::optional<video::DisplayList> list = inputs.sinks->display_list();
    if (list) (void)co_await transport::send_display_message(inputs.links.bridge, std::move(*list));
    co_return;
  }
  const auto* select = std::get_if<video::SelectDisplay>(&*message);
  if (!select) co_return;  // a "display_list" from the viewer has no meaning here
  const std::uint32_t index = select->index;
  const std::optional<std::expected<void, std::string>> selected = inputs.sinks->select_capture_display(index);
  if (!selected) co_return;
  if (!*selected) {
    log_line("relay", "viewer requested display " + std::to_string(index) +
                          ", but the current host display list has no such monitor");
    if (std::optional<video::DisplayList> list = inputs.sinks->display_list()) {
      (void)co_await transport::send_display_message(inputs.links.bridge, std::move(*list));
    }
    co_return;
  }
  bump_wake(inputs);
  set_keyframe_wanted(inputs);
  std::vector<transport::RelayHandle> handles;
  if (inputs.bridges) {
    auto guard = co_await inputs.bridges->lock.lock();
    handles = inputs.bridges->handles;
  }
  std::optional<video::DisplayList> list = inputs.sinks->display_list();
  if (!list) co_return;
  if (!handles.empty()) {
    (void)co_await transport::publish_display_message(std::move(handles), std::move(*list));
  } else {
    (void)co_await transport::send_display_message(inputs.links.bridge, std::move(*list));
  }
}

asio::awaitable<void> handle_file_control(const HostControlInputs& inputs, std::uint8_t type,
                                          const std::vector<std::uint8_t>& payload) {
  const std::optional<std::string_view> text = payload_text(payload);
  if (!text) co_return;
  const std::optional<bool> taken = co_await inputs.sinks->handle_file_transfer_control(std::string(*text));
  if (taken) {
    if (*taken) co_return;
    if (type == transport::FRAME_FILE_META) {
      if (std::optional<FsRequestHead> head = read_fs_request_head(*text)) {
        const std::shared_ptr<std::atomic<std::size_t>>& in_flight = inputs.fs_requests_in_flight;
        if (in_flight && in_flight->fetch_add(1, std::memory_order_acq_rel) >= kMaxFsRequestsInFlight) {
          in_flight->fetch_sub(1, std::memory_order_acq_rel);
          co_await send_fs_error(inputs, *head, std::string(kFsRequestsBusy));
          co_return;
        }
        FsRequestPlace place(in_flight);
        spawn(inputs.links.runtime->executor(), "file-transfer",
              send_fs_answer_task(inputs, std::move(*head), std::string(*text), std::move(place)));
        co_return;
      }
    }
    if (type == transport::FRAME_FILE_ACK) inputs.sinks->record_file_ack(*text);
  }
  if (!inputs.links.events) co_return;
  nlohmann::json event;
  event["session_id"] = session_json(inputs.session_id);
  event["body"] = std::string(*text);
  (void)inputs.links.events->emit_to(kFileSideWindow, file_event_name(type), event);
}

asio::awaitable<void> handle_frame(const HostControlInputs& inputs, ControlState& state, transport::RelayFrame& frame) {
  state.last_heard = Clock::now();
  switch (frame.type) {
    case transport::FRAME_KEEPALIVE:
      state.keepalive_seen = true;
      break;
    case transport::FRAME_INPUT:
      co_await handle_input(inputs, state, frame.payload);
      break;
    case transport::FRAME_CLIPBOARD:
      bump_wake(inputs);
      if (flag(inputs.control_allowed)) inputs.sinks->handle_clipboard_message(frame.payload);
      break;
    case transport::FRAME_KEYFRAME_REQUEST:
      set_keyframe_wanted(inputs);
      break;
    case transport::FRAME_DISPLAY:
      co_await handle_display(inputs, frame.payload);
      break;
    case transport::FRAME_BACKGROUND:
      if (frame.payload.empty()) spawn(inputs.links.runtime->executor(), "relay", send_background_task(inputs));
      break;
    case transport::FRAME_FILE_META:
    case transport::FRAME_FILE_ACK:
    case transport::FRAME_FILE_DONE:
    case transport::FRAME_FILE_CANCEL:
      co_await handle_file_control(inputs, frame.type, frame.payload);
      break;
    case transport::FRAME_FILE_CHUNK:
      inputs.sinks->handle_file_chunk_frame(inputs.session_id, std::move(frame.payload));
      break;
    default:
      break;  // video, cursor, sequence floor, input status and unknown types
  }
}

void report_end(const HostControlInputs& inputs, const StopReceiver& stop) {
  const auto clear_once = [&] {
    if (inputs.relay_closed_once) inputs.relay_closed_once->store(false, std::memory_order_release);
  };
  if (stop.get() || !flag(inputs.relay_closed_reporting)) {
    clear_once();
    return;
  }
  // Cleared atomically, so the writer and this loop ending together report once.
  const bool was_set = inputs.relay_closed_once && inputs.relay_closed_once->exchange(false, std::memory_order_acq_rel);
  if (!was_set || !inputs.links.events) return;
  nlohmann::json payload;
  payload["session_id"] = session_json(inputs.session_id);
  (void)inputs.links.events->emit_all("relay-closed", payload);
}

asio::awaitable<LoopEnd> stop_branch(StopReceiver& stop) {
  for (;;) {
    if (stop.get()) co_return LoopEnd::stopped;
    // The loop holds a sender itself, so the signal cannot close under it.
    const bool open = co_await stop.changed();
    if (!open) co_return LoopEnd::stopped;
  }
}

bool is_file_control(std::uint8_t type) {
  return type == transport::FRAME_FILE_META || type == transport::FRAME_FILE_ACK ||
         type == transport::FRAME_FILE_DONE || type == transport::FRAME_FILE_CANCEL;
}

// The large file-control texts of one loop, in their order, on a task of
// their own: reading them costs the loop nothing but their bytes.
asio::awaitable<void> large_file_control_task(HostControlInputs inputs, Receiver<transport::RelayFrame> frames) {
  for (;;) {
    std::optional<transport::RelayFrame> frame = co_await frames.receive();
    if (!frame) co_return;  // the loop has ended and everything it handed over is done
    co_await handle_file_control(inputs, frame->type, frame->payload);
  }
}

asio::awaitable<LoopEnd> frames_branch(transport::FrameReaderState& reader, const HostControlInputs& inputs,
                                       ControlState& state) {
  // Named, not temporary: GCC 12 mishandles temporaries that live across a co_await.
  auto [large_tx, large_rx] = make_channel<transport::RelayFrame>(kLargeControlTextsQueued);
  spawn(inputs.links.runtime->executor(), "relay", large_file_control_task(inputs, std::move(large_rx)));
  for (;;) {
    std::optional<transport::RelayFrame> frame = co_await transport::read_relay_frame(reader);
    if (!frame) co_return LoopEnd::lane_ended;
    if (is_file_control(frame->type) && frame->payload.size() >= kLargeControlText) {
      state.last_heard = Clock::now();
      // Waits only while that many large texts wait already.
      transport::RelayFrame large = std::move(*frame);
      (void)co_await large_tx.send(std::move(large));
      continue;
    }
    co_await handle_frame(inputs, state, *frame);
  }
}

// The ticker: its first tick is due one period after the start; a late tick
// moves the schedule instead of firing a burst to catch up. At a tick the
// loop ends when the viewer, having sent keep-alives, has been silent too long.
asio::awaitable<LoopEnd> tick_branch(const HostControlInputs& inputs, const ControlState& state) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const Clock::duration period = inputs.limits.tick;
  Clock::time_point deadline = Clock::now() + period;
  for (;;) {
    timer.expires_at(deadline);
    co_await timer.async_wait(asio::use_awaitable);
    const Clock::time_point now = Clock::now();
    deadline += period;
    if (deadline <= now) deadline = now + period;
    if (state.keepalive_seen && now - state.last_heard >= inputs.limits.silence) co_return LoopEnd::silent;
  }
}

// Hands each kind of frame to its subsystem; a missing one takes nothing.
class SubsystemSinks final : public HostSessionSinks {
 public:
  explicit SubsystemSinks(HostSubsystems parts) : parts_(std::move(parts)) {}

  std::optional<std::expected<bool, std::string>> dispatch_input_event(std::string_view text,
                                                                       bool control_allowed) override {
    if (!parts_.input) return std::nullopt;
    return parts_.input->dispatch_input_event(text, control_allowed);
  }
  void handle_clipboard_message(std::span<const std::uint8_t> payload) override {
    if (parts_.clipboard) parts_.clipboard->handle_clipboard_message(payload);
  }
  std::optional<video::DisplayList> display_list() override {
    if (!parts_.displays) return std::nullopt;
    video::DisplayList list;
    list.displays = parts_.displays->list_capture_displays();
    list.active = parts_.displays->selected_display_index();
    list.screen_locked = false;
    return list;
  }
  std::optional<std::expected<void, std::string>> select_capture_display(std::uint32_t index) override {
    if (!parts_.displays) return std::nullopt;
    return parts_.displays->select_capture_display(index);
  }
  asio::awaitable<std::optional<bool>> handle_file_transfer_control(std::string text) override {
    if (!parts_.files) co_return std::nullopt;
    co_return co_await parts_.files->handle_file_transfer_control(std::move(text));
  }
  void handle_file_chunk_frame(const std::optional<std::string>& session_id,
                               std::vector<std::uint8_t> payload) override {
    if (parts_.files) parts_.files->handle_file_chunk_frame(session_id, std::move(payload));
  }
  void record_file_ack(std::string_view text) override {
    if (parts_.files) parts_.files->record_file_ack(text);
  }
  std::expected<nlohmann::json, std::string> handle_fs_request(const FsRequestHead& head,
                                                               std::string_view text) override {
    if (!parts_.files) return HostSessionSinks::handle_fs_request(head, text);
    return parts_.files->handle_fs_request(head, text);
  }
  std::optional<std::vector<std::uint8_t>> background_thumbnail() override {
    if (!parts_.background) return std::nullopt;
    std::optional<std::vector<std::uint8_t>> wallpaper = parts_.background->detect_wallpaper();
    if (wallpaper) return wallpaper;
    return parts_.background->solid_color_thumbnail(kBackgroundRed, kBackgroundGreen, kBackgroundBlue);
  }

 private:
  const HostSubsystems parts_;
};

}  // namespace

std::shared_ptr<HostSessionSinks> make_host_session_sinks(HostSubsystems parts) {
  return std::make_shared<SubsystemSinks>(std::move(parts));
}

std::optional<FsRequestHead> read_fs_request_head(std::string_view text) {
  std::expected<json::Value, std::string> value = json::parse(text, transport::kMaxRelayPayload);
  if (!value) return std::nullopt;
  const json::Object* object = value->as_object();
  if (!object) return std::nullopt;
  const std::string* kind = nullptr;
  const std::string* id = nullptr;
  for (const json::Member& member : *object) {
    if (member.key == "type") kind = member.value.as_string();
    if (member.key == "id") id = member.value.as_string();
  }
  if (!kind || !id || id->empty()) return std::nullopt;
  if (*kind != "fs-roots" && *kind != "fs-list" && *kind != "fs-walk") return std::nullopt;
  return FsRequestHead{*kind, *id};
}

asio::awaitable<void> relay_host_control_loop(transport::FrameReaderState& reader, StopReceiver stop,
                                              StopSender stop_sender, HostControlInputs inputs) {
  ControlState state;
  state.last_heard = Clock::now();
  if (!stop.get()) {
    // The reader is one branch for the loop's whole life: a frame it has
    // read is always handled, however the tick and the stop fall around it.
    // How it ended matters no more: the stop signal, read again, decides.
    (void)co_await (stop_branch(stop) || frames_branch(reader, inputs, state) || tick_branch(inputs, state));
  }
  report_end(inputs, stop);
  stop_sender.set(true);
}

}  // namespace kavlud::host_session
