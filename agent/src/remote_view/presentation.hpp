#pragma once
// What the viewer shows of each of its sessions: whether a first frame came,
// whether the SAS overlay is up (frames then only blurred, at most one per
// 100 ms, and input refused), the frames kept while it is up, and which
// session is active. Sits between the decoders' drivers and the native view.
//
// One per process. The registry lock is held across a whole presentation
// (blur and hand-off included), so the two video paths and overlay changes
// are serialised; it is taken before the bindings lock and before the locks
// of the native view. Events go out after it is released. Any thread.

#include "common/app_events.hpp"
#include "remote_view/native_view.hpp"
#include "remote_view/session_tables.hpp"
#include "remote_view/video_decoder.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kavlud::remote_view {

// The shared handle of a viewer session's state. Kept, compared by identity
// and passed on; never looked into here.
using ViewHandle = std::shared_ptr<const void>;

// A frame on its way to the native view: its own bytes, or the decoder's
// shared picture with the rectangles that changed.
struct PresentedFrame {
  std::vector<std::uint8_t> rgba;
  ViewHandle view;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t black = 0;  // 0 not black, 1 black, 2 not yet known
  std::shared_ptr<const NativeFrame> shared{};  // set instead of `rgba`
  std::vector<PictureRect> changed{};           // of `shared`; empty: all of it
  std::uint64_t base = 0;                       // the picture `changed` follows

  [[nodiscard]] std::span<const std::uint8_t> pixels() const {
    return shared ? std::span<const std::uint8_t>(shared->rgba) : std::span<const std::uint8_t>(rgba);
  }
};

// The picture blurred for the SAS overlay, with the frame's handle, size and
// blackness; none when it cannot be made.
[[nodiscard]] std::optional<PresentedFrame> make_blurred_frame(const PresentedFrame& frame);

class ViewerPresentation {
 public:
  using Clock = std::chrono::steady_clock;
  // Called with a frame's view handle before it is shown natively: the
  // remote-view window's re-attach hook.
  using ReattachHook = std::function<void(const ViewHandle&)>;

  ViewerPresentation(AppEvents& events, NativeView& native, ViewerSessionTables& sessions,
                     std::function<Clock::time_point()> now = &Clock::now);

  void set_reattach_hook(ReattachHook hook);

  void register_viewer_presentation(const std::string& session, bool overlay_visible);
  void bind_viewer_connection(const std::string& session, const ViewHandle& view);
  [[nodiscard]] bool is_viewer_input_allowed(const ViewHandle& view) const;
  void remove_viewer_presentation(const std::string& session);
  void clear_viewer_frames(const std::optional<std::string>& session);
  [[nodiscard]] bool is_viewer_sas_visible(const std::string& session) const;
  [[nodiscard]] bool is_viewer_frame_received(const std::string& session) const;
  // Shows or hides the overlay; hiding shows the held frame unblurred at
  // once. Emits "viewer-sas-visibility" for a known session.
  void set_viewer_sas_overlay(const std::string& session, bool visible);

  [[nodiscard]] std::optional<std::string> get_active_viewer_session_id() const;
  void set_active_viewer_session_id(std::optional<std::string> session);
  [[nodiscard]] bool is_viewer_screen_locked(const std::optional<std::string>& session) const;
  void set_viewer_screen_locked(const std::optional<std::string>& session, bool locked);

  // The relay path's hook for every decoded frame of the current display.
  void present_viewer_frame(const ViewHandle& view, std::uint32_t width, std::uint32_t height,
                            std::vector<std::uint8_t> rgba, const std::optional<std::string>& session);
  // The same for a decoded picture shared with the decoder.
  void present_viewer_picture(const ViewHandle& view, PictureUpdate update, const std::optional<std::string>& session);
  // The parallel path's hook; acts only while the session's overlay is up.
  void present_parallel_frame(const std::string& session, const std::string& mode, std::uint32_t width,
                              std::uint32_t height, std::span<const std::uint8_t> rgba, bool screen_locked);
  // Re-presents what the overlay shows when `session` becomes active.
  void activate_viewer_presentation(const std::string& session);

  // For tests: whether the entry holds a full frame, and its size.
  [[nodiscard]] std::optional<std::pair<std::uint32_t, std::uint32_t>> held_frame_size(
      const std::string& session) const;

 private:
  struct Entry {
    std::vector<ViewHandle> view_handles;
    std::optional<PresentedFrame> held_frame;
    std::optional<PresentedFrame> held_parallel_frame;
    std::optional<Clock::time_point> last_blur_at;
    std::shared_ptr<std::atomic<bool>> overlay_flag;
    std::optional<std::string> parallel_mode;
    bool sas_visible = false;
    bool frame_received = false;
  };

  // Re-attach, then hand to the native view.
  void present_natively(PresentedFrame frame, const std::optional<std::string>& session);
  void present_frame(PresentedFrame frame, const std::optional<std::string>& session);

  AppEvents& events_;
  NativeView& native_;
  ViewerSessionTables& sessions_;
  std::function<Clock::time_point()> now_;

  mutable std::mutex hook_mutex_;
  ReattachHook reattach_;

  mutable std::mutex registry_mutex_;
  std::map<std::string, Entry> registry_;
  mutable std::mutex bindings_mutex_;
  std::map<const void*, std::shared_ptr<std::atomic<bool>>> bindings_;
};

}  // namespace kavlud::remote_view
