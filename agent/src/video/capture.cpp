#include "video/capture.hpp"

#include "metrics/stage_times.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <kavlud/core/video/packets.hpp>

#include "common/log.hpp"
#include "video/capture_pacing.hpp"
#include "video/dirty.hpp"
#include "video/stream_capturer.hpp"
#include "video/tile_encoder.hpp"
#include "video/tile_pool.hpp"

namespace kavlud::video {

void CaptureStartupReporter::report(CaptureStartupResult result) {
  std::optional<Sender<CaptureStartupResult>> sender;
  {
    std::lock_guard lock(mutex_);
    sender.swap(sender_);
  }
  // The starter may have given up waiting; a refused result is dropped.
  if (sender) (void)sender->try_send(std::move(result));
}

bool send_captured_packet(CapturePublisher& publisher, StopReceiver& stop, CapturedBatch batch, CaptureClock& clock,
                          const CaptureTimings& timings, const std::function<void()>& before_retry,
                          const std::function<bool()>& after_pause) {
  for (unsigned attempt = 1;; ++attempt) {
    if (stop_requested(stop)) return false;
    auto pushed = publisher.push(std::move(batch));
    if (pushed) return true;
    batch = std::move(pushed.error().batch);
    if (attempt >= timings.push_attempts || !publisher.has_subscriber()) return false;
    if (before_retry) before_retry();
    clock.sleep_for(timings.push_retry, stop);
    if (after_pause && !after_pause()) return false;
  }
}

namespace {

using Steady = std::chrono::steady_clock;

// The loop's activity tracking: the wake counts it saw last and when
// something last happened.
struct WakeTracker {
  Steady::time_point last_activity{};
  WakeNotifier::Counts seen;
};

// An instant `back` before `now`, or `now` itself where the clock does not
// reach that far back.
Steady::time_point before(Steady::time_point now, Steady::duration back) {
  return now.time_since_epoch() >= back ? now - back : now;
}

// A grabbed display as the loop's frame source: its frame is always current,
// so it needs no confirmation, nothing makes it stale and a packet goes out
// as it is. The loop opens and reopens grabbers itself (closing the old one
// and pausing first), so moving one to another display is never asked for.
class GrabbedDisplay final : public StreamCapturer {
 public:
  explicit GrabbedDisplay(std::unique_ptr<ScreenCapturer> capturer) : capturer_(std::move(capturer)) {}

  std::expected<BgraFrame, StreamFrameError> take_frame() override {
    metrics::StageTimer timer(metrics::Stage::grab);
    auto frame = capturer_->grab();
    timer.stop();
    if (!frame) return std::unexpected(StreamFrameError{StreamFrameError::Kind::fatal, std::move(frame.error())});
    return *frame;
  }
  std::expected<BgraFrame, StreamFrameError> take_frame_rows(std::span<const RowSpan> rows) override {
    metrics::StageTimer timer(metrics::Stage::grab);
    auto frame = capturer_->grab_rows(rows);
    timer.stop();
    if (!frame) return std::unexpected(StreamFrameError{StreamFrameError::Kind::fatal, std::move(frame.error())});
    return *frame;
  }
  bool frame_still_current() override { return true; }
  void forget_frame() override {}
  std::optional<bool> send_packet(const std::function<bool()>& send) override { return send(); }
  void confirm_frame() override {}
  std::expected<void, std::string> change_display(std::uint32_t) override {
    return std::unexpected(std::string("A grabbed display is opened anew, not moved"));
  }
  void report_changes_to(std::function<void()> report) override { capturer_->report_changes_to(std::move(report)); }
  bool take_reported_rows(std::vector<RowSpan>& rows) override { return capturer_->take_reported_rows(rows); }

 private:
  std::unique_ptr<ScreenCapturer> capturer_;
};

// The hub seen through a frame source's gate: every push runs inside the
// source's send_packet, so it goes out only while the taken frame is current
// and, on a stream, with the stream held still for that push alone. A stale
// frame is refused and reads as a lost subscriber, which ends the retries at
// once.
class FrameGatedPublisher final : public CapturePublisher {
 public:
  FrameGatedPublisher(CapturePublisher& hub, StreamCapturer& frames, std::function<void()> before_first_push)
      : hub_(hub), frames_(frames), before_first_push_(std::move(before_first_push)) {}

  bool has_subscriber() override { return !stale_ && hub_.has_subscriber(); }
  std::vector<std::uint8_t> packet_storage() override { return hub_.packet_storage(); }
  std::expected<void, PushRefused> push(CapturedBatch batch) override {
    std::optional<PushRefused> refused;
    const std::optional<bool> sent = frames_.send_packet([&] {
      if (before_first_push_) std::exchange(before_first_push_, nullptr)();
      auto pushed = hub_.push(std::move(batch));
      if (pushed) return true;
      refused = std::move(pushed.error());
      return false;
    });
    if (!sent) {
      stale_ = true;
      return std::unexpected(PushRefused{"the frame no longer belongs to the stream", std::move(batch)});
    }
    if (!*sent) return std::unexpected(std::move(*refused));
    return {};
  }
  void publish_display_list(const DisplayList& message) override { hub_.publish_display_list(message); }

 private:
  CapturePublisher& hub_;
  StreamCapturer& frames_;
  std::function<void()> before_first_push_;  // the metrics, once the first push goes ahead
  bool stale_ = false;
};

// One path for both back ends. Frames come from a StreamCapturer: the live
// stream on Wayland, or a GrabbedDisplay on X11, whose frame is always
// current. Only following the selected display differs: a grabbed display is
// reopened (and after a suspend opened afresh), a stream is moved.
class CaptureLoop {
 public:
  explicit CaptureLoop(CaptureLoopContext& context)
      : c_(context),
        clock_(*context.clock),
        sequence_(context.batch_sequence != nullptr ? *context.batch_sequence : batch_sequence_counter()),
        streamed_(context.stream_source != nullptr) {}

  void run();

 private:
  enum class Next { pace, next_iteration, end };

  Next iterate();
  Next send(BatchKind kind, const DirtyResult& dirty, std::span<const std::uint8_t> pixels, std::size_t stride,
            std::uint64_t mask_generation);
  // Opens the selected display's grabber, or moves the stream to the
  // selected display, when it is not the one shown.
  Next follow_selected_display() { return streamed_ ? follow_streamed_display() : follow_grabbed_display(); }
  Next follow_grabbed_display();
  Next start_stream();
  Next follow_streamed_display();
  // A new display (or the first one) is shown: everything starts afresh.
  void display_opened(std::uint32_t index);
  void publish_displays();
  // At the top of an iteration: the periodic display list, activity from the
  // wake counter, the idle flag, and the iteration's start time.
  void begin_iteration();
  void count_sent_batch(bool full_refresh);
  // The selected display's origin on the desktop, where the mask is placed.
  std::pair<std::int32_t, std::int32_t> selected_origin();
  CapturedBatch make_batch(std::uint32_t sequence, BatchKind kind, std::vector<core::TileRect>& tiles);

  // A frame that goes out with no packet may still be confirmed: under the
  // mask lock, the mask is what it was when the frame was taken and the
  // frame still belongs to the stream (which confirms it). A grabbed frame
  // needs nothing of that.
  bool settle_unsent_frame(std::uint64_t mask_generation);
  // Whether a batch would go out for an unchanged frame now: a refresh or
  // key frame, or a heartbeat, after the first batch.
  bool refresh_due() {
    const Steady::time_point now = clock_.now();
    return first_sent_ &&
           classify_batch(BatchInputs{first_sent_, c_.signals->keyframe_requested.load(std::memory_order_acquire),
                                      nullptr, now - last_full_refresh_, now - last_batch_sent_}) != BatchKind::none;
  }
  // The taken frame will not be delivered: forget it and ask for a refresh.
  void drop_frame() {
    frames_->forget_frame();
    c_.signals->request_keyframe();
  }
  // After a stream frame turned out stale or undeliverable, before the next
  // take; a grabbed display grabs again at once.
  void pause_after_dropped_frame() {
    if (streamed_) sleep(c_.timings.stale_frame_retry);
  }
  // Waits up to `d` for the wake counter to move. A move made only of
  // change reports ends the wait no sooner than `spacing_left` after its
  // start (the rest of the frame rate's interval since the last grab that
  // found a change), unless something else moves the counter meanwhile.
  void wait_for_capture_wake(std::chrono::nanoseconds d, std::chrono::nanoseconds spacing_left);
  // Asks the frame source to wake the loop when the screen changes.
  void listen_for_changes() {
    frames_->report_changes_to([wake = &c_.signals->wake] { wake->report_change(); });
  }
  void note_activity() { wake_.last_activity = clock_.now(); }
  void sleep(std::chrono::nanoseconds d) { clock_.sleep_for(d, c_.stop); }
  void stopped(const std::string& message) {
    if (c_.capture_stopped) c_.capture_stopped(message);
  }
  std::vector<core::TileRect> encode_tiles(std::span<const std::uint8_t> pixels, std::size_t stride,
                                           const std::vector<CaptureRect>& rects);

  CaptureLoopContext& c_;
  CaptureClock& clock_;
  std::atomic<std::uint32_t>& sequence_;
  const bool streamed_;

  std::unique_ptr<StreamCapturer> frames_;
  std::optional<std::uint32_t> shown_display_;
  DirtyTracker tracker_;
  std::uint32_t frame_width_ = 0;
  std::uint32_t frame_height_ = 0;
  bool first_sent_ = false;
  WakeTracker wake_;
  Steady::time_point last_publish_{};
  Steady::time_point last_batch_sent_{};
  Steady::time_point last_full_refresh_{};
  // A grabbed display: the clock readings of the last iteration, to notice a suspend.
  std::optional<std::pair<Steady::time_point, std::chrono::system_clock::time_point>> previous_readings_;
  Steady::time_point iteration_start_{};
  // The masked copy of a frame; kept so masking does not allocate per frame.
  std::vector<std::uint8_t> masked_;
  // The last wait ended on change reports alone, and whether the look after
  // such a wait found nothing (until a look finds a change).
  bool woken_by_report_ = false;
  bool reports_found_nothing_ = false;
  // The start of the last iteration whose look found a change.
  Steady::time_point last_change_grab_{};
  // The rows the source's reports named before this iteration's frame was
  // taken, and the start of the last iteration that compared the whole
  // frame and whether its frame was masked.
  std::vector<RowSpan> reported_rows_;
  std::vector<RowSpan> reported_bands_;  // the block rows of reported_rows_
  Steady::time_point last_whole_look_{};
  bool masked_last_look_ = false;
  // A stream after a display change: when a watched capture gives up waiting
  // for the new stream's first frame.
  std::optional<Steady::time_point> display_change_deadline_;
};

bool mask_still_valid(SasMask::Guard& guard, std::uint64_t mask_generation) {
  const MaskCaptureDecision now = guard.capture_allowed();
  return now.allowed && guard.generation() == mask_generation;
}

void CaptureLoop::run() {
  // The stream start blocks until its first frame (or the user's permission
  // on a new portal session); the loop's timers start after it.
  if (streamed_ && start_stream() == Next::end) return;
  const Steady::time_point start = clock_.now();
  last_publish_ = before(start, c_.timings.display_list_every);
  last_batch_sent_ = before(start, std::chrono::seconds(2));
  last_full_refresh_ = before(start, std::chrono::seconds(30));
  wake_.last_activity = start;
  for (;;) {
    const Next next = iterate();
    if (next == Next::end) return;
    if (next == Next::next_iteration) continue;
    const Steady::time_point now = clock_.now();
    const std::uint8_t level = c_.signals->frame_rate_level.load(std::memory_order_relaxed);
    const Steady::duration elapsed = now - iteration_start_;
    const std::chrono::nanoseconds interval = pace_interval(level, now - wake_.last_activity);
    if (auto wait = pace_wait(elapsed, interval)) {
      const std::chrono::nanoseconds spacing = frame_interval(level);
      // A source whose reports last found nothing waits out the idle pace.
      const bool trust_reports = !reports_found_nothing_ || interval <= spacing;
      // The frame rate spaces the grabs that find a change; a tick that
      // found nothing does not hold a reported change back.
      wait_for_capture_wake(*wait, trust_reports ? pace_wait(now - last_change_grab_, spacing).value_or(
                                                       std::chrono::nanoseconds{0})
                                                 : *wait);
    }
  }
}

void CaptureLoop::wait_for_capture_wake(std::chrono::nanoseconds d, std::chrono::nanoseconds spacing_left) {
  WakeNotifier& notifier = c_.signals->wake;
  const Steady::time_point start = clock_.now();
  std::uint32_t counter = notifier.counter();
  if (counter == wake_.seen.counter) counter = clock_.wait_for_wake(notifier, wake_.seen.counter, d);
  if (counter == wake_.seen.counter) return;
  WakeNotifier::Counts counts = notifier.counts();
  const bool bumped = counts.bumped_since(wake_.seen);
  wake_.seen = counts;
  if (bumped) {
    note_activity();
    return;
  }
  // The screen changed: look at once, but not sooner than the frame rate
  // allows after the last grab. A report is no activity of its own: what
  // the look finds decides the pace, so a source that reports without a
  // change does not keep a still screen from its idle pace.
  woken_by_report_ = true;
  const Steady::duration waited = clock_.now() - start;
  if (waited < spacing_left) {
    const WakeNotifier::Counts held = wake_.seen;
    wake_.seen = clock_.wait_for_bump(notifier, held,
                                      spacing_left - std::chrono::duration_cast<std::chrono::nanoseconds>(waited));
    if (wake_.seen.bumped_since(held)) note_activity();
  }
}

void CaptureLoop::count_sent_batch(bool full_refresh) {
  CaptureMetrics& metrics = *c_.metrics;
  metrics.capture_packets_sent.fetch_add(1);
  (full_refresh ? metrics.full_refresh_sent : metrics.tile_batches_sent).fetch_add(1);
  const std::uint64_t sent_at = unix_time_ms();
  std::uint64_t unset = 0;
  metrics.first_frame_unix_ms.compare_exchange_strong(unset, sent_at);
  metrics.last_frame_unix_ms.store(sent_at);
}

std::pair<std::int32_t, std::int32_t> CaptureLoop::selected_origin() {
  const std::uint32_t selected = c_.displays->selected_display_index();
  for (const DisplayInfo& display : c_.displays->list_capture_displays()) {
    if (display.index == selected) return {display.origin_x, display.origin_y};
  }
  return {0, 0};
}

CapturedBatch CaptureLoop::make_batch(std::uint32_t sequence, BatchKind kind, std::vector<core::TileRect>& tiles) {
  CapturedBatch batch;
  batch.sequence = sequence;
  batch.frame_width = static_cast<std::uint16_t>(frame_width_);
  batch.frame_height = static_cast<std::uint16_t>(frame_height_);
  batch.tile_count = tiles.size();
  batch.full_refresh = kind == BatchKind::full_refresh;
  batch.packet =
      core::encode_tile_batch(sequence, batch.frame_width, batch.frame_height, tiles, c_.publisher->packet_storage());
  return batch;
}

void CaptureLoop::publish_displays() {
  DisplayList message;
  message.displays = c_.displays->list_capture_displays();
  message.active = c_.displays->selected_display_index();
  message.screen_locked = false;
  c_.publisher->publish_display_list(message);
}

void CaptureLoop::begin_iteration() {
  if (whole_seconds(clock_.now() - last_publish_) >= c_.timings.display_list_every.count()) {
    publish_displays();
    last_publish_ = clock_.now();
  }

  if (c_.signals->wake.counter() != wake_.seen.counter) {
    const WakeNotifier::Counts counts = c_.signals->wake.counts();
    if (counts.bumped_since(wake_.seen)) note_activity();
    wake_.seen = counts;
  }
  c_.metrics->capture_idle.store(whole_seconds(clock_.now() - wake_.last_activity) >= 3);

  iteration_start_ = clock_.now();
}

void CaptureLoop::display_opened(std::uint32_t index) {
  shown_display_ = index;
  tracker_.reset();
  wake_.seen.counter = 0;
  note_activity();
  c_.signals->keyframe_requested.store(true, std::memory_order_release);
  publish_displays();
  first_sent_ = false;
  frame_width_ = 0;
  frame_height_ = 0;
}

CaptureLoop::Next CaptureLoop::follow_grabbed_display() {
  // A wall clock that ran ahead of the monotonic one means the machine slept:
  // the X connection and its shared memory may be stale, so start afresh.
  auto mono = clock_.now();
  auto wall = clock_.wall_now();
  if (frames_ && previous_readings_ &&
      clock_jump_means_suspend(mono - previous_readings_->first, wall - previous_readings_->second)) {
    frames_.reset();
    shown_display_.reset();
    sleep(c_.timings.reopen_pause);
    if (stop_requested(c_.stop)) return Next::end;
    mono = clock_.now();
    wall = clock_.wall_now();
  }
  previous_readings_.emplace(mono, wall);

  const std::uint32_t index = c_.displays->selected_display_index();
  if (frames_ && shown_display_ == index) return Next::pace;
  if (frames_) {
    frames_.reset();
    shown_display_.reset();
    sleep(c_.timings.reopen_pause);
    if (stop_requested(c_.stop)) return Next::end;
  }
  auto opened = c_.displays->open_display_capturer(index);
  if (!opened) {
    report_capture_startup(*c_.reporter, std::unexpected(CaptureStartupError{opened.error(), false}));
    stopped(opened.error());
    return Next::end;
  }
  frames_ = std::make_unique<GrabbedDisplay>(std::move(*opened));
  listen_for_changes();
  display_opened(index);
  return Next::pace;
}

CaptureLoop::Next CaptureLoop::start_stream() {
  const std::uint32_t index = c_.displays->selected_display_index();
  auto started = c_.stream_source->start(index, c_.stop);
  if (!started) {
    // The starter reports the failure; no window event.
    report_capture_startup(*c_.reporter, std::unexpected(std::move(started.error())));
    return Next::end;
  }
  frames_ = std::move(*started);
  listen_for_changes();
  shown_display_ = index;
  // The start already waited for the stream's first frame.
  report_capture_startup(*c_.reporter, {});
  publish_displays();
  return Next::pace;
}

CaptureLoop::Next CaptureLoop::follow_streamed_display() {
  // A new stream that never delivers would leave a watching viewer with a
  // frozen picture; nobody watching, there is nothing to give up on yet.
  if (display_change_deadline_ && !first_sent_ && clock_.now() >= *display_change_deadline_ &&
      c_.publisher->has_subscriber()) {
    const std::string message = "No PipeWire frames arrived within the timeout after changing displays";
    log_line("pipewire", message);
    stopped(message);
    return Next::end;
  }

  const std::uint32_t index = c_.displays->selected_display_index();
  if (shown_display_ == index) return Next::pace;
  auto changed = frames_->change_display(index);
  if (!changed) {
    stopped(changed.error());
    return Next::end;
  }
  display_change_deadline_ = clock_.now() + c_.timings.display_change_frames;
  display_opened(index);
  return Next::pace;
}

bool CaptureLoop::settle_unsent_frame(std::uint64_t mask_generation) {
  if (!streamed_) return true;
  SasMask::Guard guard(*c_.mask);
  return mask_still_valid(guard, mask_generation) && frames_->frame_still_current();
}

CaptureLoop::Next CaptureLoop::iterate() {
  if (stop_requested(c_.stop)) return Next::end;
  if (follow_selected_display() == Next::end) return Next::end;

  begin_iteration();

  // A stream frame, once taken, has to be confirmed or forgotten; there is
  // no point copying one that nobody will see. A grabbed frame costs only
  // the grab, and comparing it keeps the change detection current.
  if (streamed_ && !c_.publisher->has_subscriber()) {
    sleep(c_.timings.no_subscriber_pause);
    return Next::next_iteration;
  }

  const MaskCaptureDecision decision = c_.mask->capture_allowed();
  if (!decision.allowed) {
    sleep(c_.timings.mask_hold_retry);
    return Next::next_iteration;
  }

  // A look that change reports alone woke grabs and compares only the
  // block rows they named. Every other look takes and compares the whole
  // frame, and so does one when the last whole look is a tick's interval
  // old: a report lost, or a change the display server never reports (a
  // mask painted here, a source that reports only some of its drawing), is
  // still found within the tick it would have waited for without reports.
  // The rows are taken before the frame, so the frame holds all they name.
  const bool rows_reported = frames_->take_reported_rows(reported_rows_);
  const std::chrono::nanoseconds tick = pace_interval(c_.signals->frame_rate_level.load(std::memory_order_relaxed),
                                                      iteration_start_ - wake_.last_activity);
  const bool rows_only = rows_reported && woken_by_report_ && frame_height_ != 0 && !masked_last_look_ &&
                         !c_.mask->snapshot().active && iteration_start_ - last_whole_look_ < tick;
  if (rows_only) block_rows_of(reported_rows_, frame_height_, reported_bands_);
  auto frame = rows_only ? frames_->take_frame_rows(reported_bands_) : frames_->take_frame();
  // A stream sends frames only when the screen changes. On a still screen a
  // refresh, a key frame or a heartbeat that is due is made from the last
  // confirmed frame, or a viewer that asks for a picture would get none.
  bool retaken = false;
  if (!frame && frame.error().kind == StreamFrameError::Kind::would_block && refresh_due()) {
    if (auto again = frames_->retake_confirmed_frame()) {
      frame = std::move(again);
      retaken = true;
    }
  }
  if (!frame) {
    if (frame.error().kind == StreamFrameError::Kind::would_block) {
      sleep(c_.timings.would_block_retry);
      return Next::pace;
    }
    stopped("Screen capture: " + frame.error().message);
    return Next::end;
  }
  display_change_deadline_.reset();

  // Sizes travel as 16-bit values; tiles and the strips need even sizes, so
  // an odd last column or row is never sent, and a frame under 2 x 2 is not
  // sent at all.
  if (frame->width < 2 || frame->height < 2) {
    if (retaken) {
      // Nothing to refresh from; wait for the stream as above.
      frames_->forget_frame();
      sleep(c_.timings.would_block_retry);
      return Next::pace;
    }
    if (!settle_unsent_frame(decision.generation)) drop_frame();
    return Next::next_iteration;
  }
  const std::uint32_t w = std::min<std::uint32_t>(frame->width, 0xFFFF) & ~1U;
  const std::uint32_t h = std::min<std::uint32_t>(frame->height, 0xFFFF) & ~1U;
  if (w != frame_width_ || h != frame_height_) {
    tracker_.reset();
    wake_.seen.counter = 0;
    note_activity();
    c_.displays->update_capture_area_for_display(w, h);
    first_sent_ = false;
    frame_width_ = w;
    frame_height_ = h;
    if (c_.pool != nullptr) c_.pool->warm(w, h, default_tile_quality);
  }

  const std::size_t stride = frame->pixels.size() / frame->height;
  std::span<const std::uint8_t> pixels = frame->pixels;

  // The mask is painted on a private copy: the source's buffer is handed
  // out again (a stream's confirmed frame serves later refreshes).
  const bool masked = c_.mask->snapshot().active;
  if (masked) {
    masked_.assign(pixels.begin(), pixels.end());
    const auto [origin_x, origin_y] = selected_origin();
    if (paint_privacy_mask(*c_.mask, masked_, stride, w, h, origin_x, origin_y)) pixels = masked_;
  }

  // A mask that came up after the rows were chosen is compared whole at
  // the next look (masked_last_look_).
  metrics::StageTimer detect_timer(metrics::Stage::detect);
  const DirtyResult dirty = rows_only ? detect_dirty_rows(tracker_, pixels, w, h, stride, reported_bands_)
                                      : detect_dirty_rects(tracker_, pixels, w, h, stride);
  detect_timer.stop();
  if (!rows_only) last_whole_look_ = iteration_start_;
  masked_last_look_ = masked;
  if (!dirty.rects.empty()) {
    note_activity();
    last_change_grab_ = iteration_start_;
  }
  if (woken_by_report_ || !dirty.rects.empty()) {
    reports_found_nothing_ = woken_by_report_ && dirty.rects.empty() && !dirty.full_refresh;
    woken_by_report_ = false;
  }

  const bool keyframe = c_.signals->consume_keyframe_request();
  const Steady::time_point now = clock_.now();
  const BatchKind kind = classify_batch(BatchInputs{first_sent_, keyframe, &dirty, now - last_full_refresh_,
                                                    now - last_batch_sent_});
  if (kind == BatchKind::none) {
    if (settle_unsent_frame(decision.generation)) return Next::pace;
    drop_frame();
    pause_after_dropped_frame();
    return Next::next_iteration;
  }
  return send(kind, dirty, pixels, stride, decision.generation);
}

std::vector<core::TileRect> CaptureLoop::encode_tiles(std::span<const std::uint8_t> pixels, std::size_t stride,
                                                      const std::vector<CaptureRect>& rects) {
  std::vector<std::optional<std::vector<std::uint8_t>>> encoded;
  if (c_.pool != nullptr) {
    encoded = c_.pool->encode(pixels, stride, frame_width_, frame_height_, rects, default_tile_quality);
  } else {
    encoded.reserve(rects.size());
    for (const CaptureRect& rect : rects) {
      encoded.push_back(encode_dirty_tile(pixels, stride, frame_width_, frame_height_, rect, default_tile_quality));
    }
  }
  std::vector<core::TileRect> tiles;
  tiles.reserve(rects.size());
  for (std::size_t i = 0; i < rects.size(); ++i) {
    if (!encoded[i]) continue;
    const CaptureRect& r = rects[i];
    tiles.push_back(core::TileRect{static_cast<std::uint16_t>(r.x), static_cast<std::uint16_t>(r.y),
                                   static_cast<std::uint16_t>(r.width), static_cast<std::uint16_t>(r.height),
                                   std::move(*encoded[i])});
  }
  return tiles;
}

CaptureLoop::Next CaptureLoop::send(BatchKind kind, const DirtyResult& dirty, std::span<const std::uint8_t> pixels,
                                    std::size_t stride, std::uint64_t mask_generation) {
  if (stop_requested(c_.stop)) return Next::end;
  if (!c_.publisher->has_subscriber()) {
    // Nobody watches: nothing is encoded, but the frame was compared above.
    sleep(c_.timings.no_subscriber_pause);
    return Next::next_iteration;
  }
  const std::uint32_t sequence = take_batch_sequence(sequence_);
  const std::vector<CaptureRect> rects = batch_rects(kind, dirty, frame_width_, frame_height_);
  std::vector<core::TileRect> tiles = encode_tiles(pixels, stride, rects);
  if (tiles.empty()) {
    if (!settle_unsent_frame(mask_generation)) drop_frame();
    return Next::next_iteration;
  }
  CapturedBatch batch = make_batch(sequence, kind, tiles);

  // The batch may enter the hub only while the mask is what it was when the
  // frame was taken, so the check and the push happen under the mask lock.
  // The lock is given up while a refused push waits for its retry (arming
  // and the overlay command must not wait behind those pauses) and the
  // check is repeated before the next attempt. Each attempt also runs under
  // the source's gate, which on a stream holds the stream still while the
  // packet enters the hub and only while its frame is current; the gate is
  // let go across the pauses too, because the stream's own thread needs it
  // to go on, and the mask lock is always taken before it.
  std::optional<SasMask::Guard> guard;
  guard.emplace(*c_.mask);
  auto still_valid = [&] { return mask_still_valid(*guard, mask_generation); };
  bool accepted = false;
  if (still_valid()) {
    const bool full = batch.full_refresh;
    FrameGatedPublisher gate(*c_.publisher, *frames_, [&] { count_sent_batch(full); });
    accepted = send_captured_packet(
        gate, c_.stop, std::move(batch), clock_, c_.timings, [&] { guard.reset(); },
        [&] {
          guard.emplace(*c_.mask);
          return still_valid();
        });
  }
  guard.reset();
  if (!accepted) {
    drop_frame();
    pause_after_dropped_frame();
    return Next::next_iteration;
  }
  frames_->confirm_frame();
  // A grabbed display reports its start with the first batch that went out
  // (a stream did when it started; the report goes out once).
  report_capture_startup(*c_.reporter, {});
  const Steady::time_point now = clock_.now();
  if (kind == BatchKind::full_refresh) last_full_refresh_ = now;
  last_batch_sent_ = now;
  first_sent_ = true;
  return Next::pace;
}

}  // namespace

void capture_loop(CaptureLoopContext& context) { CaptureLoop(context).run(); }

}  // namespace kavlud::video
