#pragma once
// The thread-safe half of the viewer's native video view: the latest frame
// of the active viewer session with the rectangles changed since the last
// preparation, its blackness with the debounced event, the view transform
// and the scaling kernel, the preparation thread ("kavlud-gtk-video-prep")
// that scales frames into one kept widget-sized image (only the changed
// rectangles while the layout stays), the view areas that image changed in
// for the draw handler, the published layout, and the view's open and shown
// flags. The GTK widget (gtk_video_view.hpp) runs on the main thread and
// paints what this prepares.
//
// One NativeView per process, shared by the presentation code, the commands
// and the GTK widget. Every member may be called from any thread. The frame
// slot, the transform, the widget size and the published layout each have
// their own mutex, held only to copy or swap. The prepared image's mutex is
// held while the preparation writes it and while the draw handler paints it.
// None nests with another.

#include "common/app_events.hpp"
#include "common/named_thread.hpp"
#include "remote_view/main_thread.hpp"
#include "remote_view/picture.hpp"
#include "remote_view/session_tables.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavlud::remote_view {

enum class ViewScaleMode : std::uint8_t { Fit = 0, Manual = 1, Native = 2, Stretch = 3 };

[[nodiscard]] std::string_view scale_mode_name(ViewScaleMode mode);

struct NativeViewTransform {
  double zoom = 1.0;      // 0.5 .. 4
  double center_x = 0.5;  // 0 .. 1: the frame point kept at the widget's centre
  double center_y = 0.5;
  ViewScaleMode mode = ViewScaleMode::Fit;

  friend bool operator==(const NativeViewTransform&, const NativeViewTransform&) = default;
};

// Where a frame lies in the widget, in device pixels (frame size in source
// pixels). draw_x / draw_y are negative when the frame overflows the view.
struct NativeLayout {
  std::uint32_t viewport_width = 0;
  std::uint32_t viewport_height = 0;
  std::int32_t draw_x = 0;
  std::int32_t draw_y = 0;
  std::uint32_t draw_width = 0;
  std::uint32_t draw_height = 0;
  std::uint32_t frame_width = 0;
  std::uint32_t frame_height = 0;

  friend bool operator==(const NativeLayout&, const NativeLayout&) = default;
};

// The draw rectangle of a w x h frame in a W x H viewport.
[[nodiscard]] NativeLayout layout_frame(std::uint32_t frame_width, std::uint32_t frame_height,
                                        std::uint32_t viewport_width, std::uint32_t viewport_height,
                                        const NativeViewTransform& transform);

// Fills `pixels` (viewport_width x viewport_height words 0x00RRGGBB, cairo's
// RGB24) with black and draws the frame into its rectangle: nearest pixel
// when shown 1:1, bilinear otherwise. Bytes missing from `rgba` count as
// black. Returns the layout.
NativeLayout render_frame_to_widget(std::uint32_t frame_width, std::uint32_t frame_height,
                                    std::span<const std::uint8_t> rgba, std::span<std::uint32_t> pixels,
                                    std::uint32_t viewport_width, std::uint32_t viewport_height,
                                    const NativeViewTransform& transform);

// The part of the viewport that a change of `frame_rect` touches under
// `layout` (the bilinear neighbours included), clipped to the drawn area;
// empty when it shows nowhere.
[[nodiscard]] PictureRect widget_area_of(const NativeLayout& layout, const PictureRect& frame_rect);

// Redraws `area` of pixels that render_frame_to_widget drew under `layout`,
// each pixel as render_frame_to_widget computes it. `area` lies within the
// drawn part (widget_area_of) and `rgba` is a complete frame.
void render_widget_area(std::span<const std::uint8_t> rgba, std::span<std::uint32_t> pixels,
                        const NativeLayout& layout, const PictureRect& area);

// The layout JSON of the page, or null when the draw rectangle is empty.
[[nodiscard]] nlohmann::json native_video_layout_json(const NativeLayout& layout, double scale_factor);

// The prepared image as the draw handler reads it: viewport_width x
// viewport_height words of `layout`, valid while the call that gave it runs.
struct PreparedView {
  const std::uint32_t* pixels = nullptr;
  NativeLayout layout;
  std::uint64_t generation = 0;
  std::uint64_t version = 0;  // moves with every preparation that changed it
};

// Where capture_native_frame_png saves and how it names files; tests inject.
struct ScreenshotTarget {
  std::function<std::optional<std::string>()> folder;  // none: no Downloads or home folder
  // "%Y%m%d-%H%M%S" of the local time; empty: the local clock. Tests set
  // this; the program leaves the default.
  std::function<std::string()> timestamp;
};

// Whether wakes run the preparation thread, or only mark a wake that a test
// serves itself with prepare_native_frame.
enum class PreparationMode { thread, manual };

class NativeView {
 public:
  NativeView(AppEvents& events, ViewerSessionTables& sessions, PreparationMode mode = PreparationMode::thread);
  NativeView(const NativeView&) = delete;
  NativeView& operator=(const NativeView&) = delete;
  // Stops and joins the preparation thread.
  ~NativeView();

  // ---- Frame hand-off ----

  // Stores a frame of `session` (none: not tied to one) for the view, when
  // it belongs to the active viewer session or there is none; `black` 2
  // means not yet judged. Never fails: frames that cannot be shown are
  // dropped.
  void present_native_frame(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> rgba,
                            const std::optional<std::string>& session, std::uint8_t black);
  // The same for a picture shared with the decoder, of which only `changed`
  // differs from the picture whose serial is `base` (empty: all of it).
  void present_native_picture(std::shared_ptr<const NativeFrame> picture, std::span<const PictureRect> changed,
                              std::uint64_t base, const std::optional<std::string>& session, std::uint8_t black);
  // Forgets the picture (display or session switch, teardown).
  void reset_native_video_frame();
  // Blackness unknown, black assumed, the next frame reported at once.
  void reset_blackness();
  // 0 not black, 1 black, 2 unknown.
  [[nodiscard]] std::uint8_t get_native_frame_black_state(const std::optional<std::string>& session) const;
  [[nodiscard]] std::shared_ptr<const NativeFrame> latest_frame() const;

  // ---- Called by the draw handler ----
  void note_native_frame_painted();
  void emit_relay_native_frame(std::uint32_t width, std::uint32_t height);
  void emit_to_remote_view(std::string_view name, const nlohmann::json& payload);
  // Publishes the painted layout; the event payload when it changed and
  // the draw rectangle is not empty.
  std::optional<nlohmann::json> publish_layout(const NativeLayout& layout, double scale_factor);
  // Runs `paint` with the prepared image while the preparation waits; false,
  // without calling it, when nothing is prepared.
  bool paint_prepared(const std::function<void(const PreparedView&)>& paint);
  // The areas of the viewport (device pixels) the preparation changed since
  // the last call; none: all of it.
  std::optional<std::vector<PictureRect>> take_prepared_damage();

  // ---- Transform ----
  void apply_native_view_transform(std::string_view mode, std::optional<double> zoom,
                                   std::optional<double> center_x, std::optional<double> center_y);
  [[nodiscard]] std::pair<NativeViewTransform, std::uint64_t> get_native_view_transform() const;

  // ---- View control ----

  // Stores the way to the main thread; only the first call counts. Until
  // then nothing is posted.
  void set_poster(std::shared_ptr<MainThreadPoster> poster);
  // The main-thread action of a redraw (queueing a draw of the widget); set
  // by the widget.
  void set_redraw_action(std::function<void()> action);
  void invalidate_native_frame();
  void wake_native_view();
  // Non-blocking; one wake is queued at most.
  void wake_preparation();
  // A redraw of the whole view; one redraw posted at a time.
  void post_redraw();
  void refresh_native_view_if_unpainted();
  // The widget's video area in device pixels; a change wakes the preparation.
  void set_widget_size(std::uint32_t width, std::uint32_t height);

  [[nodiscard]] std::optional<nlohmann::json> get_native_video_layout() const;
  [[nodiscard]] std::uint64_t generation() const { return generation_.load(); }
  [[nodiscard]] bool is_open() const { return open_.load(); }
  [[nodiscard]] bool is_shown() const { return shown_.load(); }
  void set_open(bool open) { open_.store(open); }
  void set_shown(bool shown) { shown_.store(shown); }
  [[nodiscard]] std::uint64_t last_paint_ms() const { return last_paint_ms_.load(); }
  // A new session start: nothing painted for it yet.
  void clear_last_paint() { last_paint_ms_.store(0); }
  [[nodiscard]] std::shared_ptr<MainThreadPoster> poster() const;

  // One preparation, as the thread runs it; for tests that drive it without
  // the thread. Returns whether an image was stored.
  bool prepare_native_frame();
  // Whether a wake is queued and not yet served (manual mode); clears it.
  bool take_wake();

  // ---- Screenshots ----
  void set_screenshot_target(ScreenshotTarget target);
  [[nodiscard]] std::expected<std::string, std::string> capture_native_frame_png() const;
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> capture_native_frame_jpeg() const;
  [[nodiscard]] std::expected<std::string, std::string> write_screenshot_png(std::span<const std::uint8_t> png) const;

 private:
  void run_preparation_loop();
  void debounce_blackness(std::uint8_t black);
  // `base` 0: all of the frame is new.
  void store_frame(std::shared_ptr<const NativeFrame> frame, std::span<const PictureRect> changed,
                   std::uint64_t base, const std::optional<std::string>& session, std::uint8_t black);
  // Under canvas_mutex_: the canvas to be drawn anew as a whole.
  void add_damage_all();
  // Posts the redraw action, which draws the damage noted so far.
  void schedule_redraw();

  AppEvents& events_;
  ViewerSessionTables& sessions_;
  const PreparationMode preparation_mode_;

  mutable std::mutex frame_mutex_;
  std::shared_ptr<const NativeFrame> frame_;
  // What changed in frame_ since the preparation last took it.
  std::vector<PictureRect> frame_changed_;
  bool frame_changed_all_ = true;

  std::atomic<std::uint8_t> native_black_{1};
  std::atomic<std::uint8_t> emitted_blackness_{0};
  std::atomic<std::uint8_t> blackness_counter_{0};
  std::atomic<std::uint64_t> last_paint_ms_{0};

  mutable std::mutex transform_mutex_;
  NativeViewTransform transform_;
  std::uint64_t transform_generation_ = 0;

  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> open_{false};
  std::atomic<bool> shown_{false};
  // What a posted redraw reaches: shared with the queued job, so a job that
  // runs after the view is gone finds the action cleared and does nothing.
  struct Redraw {
    std::mutex mutex;
    std::function<void()> action;  // guarded by `mutex`
    std::atomic<bool> pending{false};
  };
  const std::shared_ptr<Redraw> redraw_ = std::make_shared<Redraw>();

  mutable std::mutex poster_mutex_;
  std::shared_ptr<MainThreadPoster> poster_;

  std::mutex size_mutex_;
  std::uint32_t widget_width_ = 0;
  std::uint32_t widget_height_ = 0;

  // The kept widget-sized image and what it was drawn from.
  std::mutex canvas_mutex_;
  std::vector<std::uint32_t> canvas_;
  NativeLayout canvas_layout_;
  std::uint64_t canvas_generation_ = 0;
  std::uint64_t canvas_version_ = 0;
  bool canvas_ready_ = false;
  // Viewport areas changed since the draw handler last asked.
  std::vector<PictureRect> canvas_damage_;
  bool canvas_damage_all_ = true;

  struct Published {
    NativeLayout layout;
    double scale_factor = 1.0;
  };
  mutable std::mutex published_mutex_;
  std::optional<Published> published_;

  mutable std::mutex screenshot_mutex_;
  ScreenshotTarget screenshot_target_;

  // The wake channel of capacity one, and the thread started on first use.
  std::mutex wake_mutex_;
  std::condition_variable wake_cv_;
  bool wake_pending_ = false;
  bool stopping_ = false;
  NamedThread thread_;
};

}  // namespace kavlud::remote_view
