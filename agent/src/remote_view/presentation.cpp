#include "remote_view/presentation.hpp"

#include "remote_view/image_ops.hpp"

#include <algorithm>
#include <utility>

namespace kavlud::remote_view {
namespace {

constexpr auto kBlurInterval = std::chrono::milliseconds(100);
constexpr auto kModeChangeHold = std::chrono::milliseconds(500);

}  // namespace

std::optional<PresentedFrame> make_blurred_frame(const PresentedFrame& frame) {
  if (frame.width == 0 || frame.height == 0) return std::nullopt;
  auto blurred = blur_rgba(frame.pixels(), frame.width, frame.height);
  if (!blurred) return std::nullopt;
  PresentedFrame out;
  out.rgba = std::move(*blurred);
  out.view = frame.view;
  out.width = frame.width;
  out.height = frame.height;
  out.black = frame.black;
  return out;
}

ViewerPresentation::ViewerPresentation(AppEvents& events, NativeView& native, ViewerSessionTables& sessions,
                                       std::function<Clock::time_point()> now)
    : events_(events), native_(native), sessions_(sessions), now_(std::move(now)) {}

void ViewerPresentation::set_reattach_hook(ReattachHook hook) {
  std::lock_guard lock(hook_mutex_);
  reattach_ = std::move(hook);
}

void ViewerPresentation::present_natively(PresentedFrame frame, const std::optional<std::string>& session) {
  ReattachHook hook;
  {
    std::lock_guard lock(hook_mutex_);
    hook = reattach_;
  }
  if (hook) hook(frame.view);
  frame.view.reset();
  if (frame.shared) {
    native_.present_native_picture(std::move(frame.shared), frame.changed, frame.base, session, frame.black);
  } else {
    native_.present_native_frame(frame.width, frame.height, std::move(frame.rgba), session, frame.black);
  }
}

void ViewerPresentation::register_viewer_presentation(const std::string& session, bool overlay_visible) {
  std::lock_guard lock(registry_mutex_);
  if (registry_.contains(session)) return;
  Entry entry;
  entry.overlay_flag = std::make_shared<std::atomic<bool>>(overlay_visible);
  entry.sas_visible = overlay_visible;
  registry_.emplace(session, std::move(entry));
}

void ViewerPresentation::bind_viewer_connection(const std::string& session, const ViewHandle& view) {
  std::lock_guard lock(registry_mutex_);
  const auto it = registry_.find(session);
  if (it == registry_.end() || !view) return;
  auto& handles = it->second.view_handles;
  if (std::any_of(handles.begin(), handles.end(), [&](const ViewHandle& h) { return h.get() == view.get(); })) return;
  {
    std::lock_guard bindings(bindings_mutex_);
    bindings_[view.get()] = it->second.overlay_flag;
  }
  handles.push_back(view);
}

bool ViewerPresentation::is_viewer_input_allowed(const ViewHandle& view) const {
  std::lock_guard lock(bindings_mutex_);
  const auto it = bindings_.find(view.get());
  return it != bindings_.end() && !it->second->load();
}

void ViewerPresentation::remove_viewer_presentation(const std::string& session) {
  std::lock_guard lock(registry_mutex_);
  const auto it = registry_.find(session);
  if (it == registry_.end()) return;
  {
    std::lock_guard bindings(bindings_mutex_);
    for (const auto& handle : it->second.view_handles) bindings_.erase(handle.get());
  }
  registry_.erase(it);
}

void ViewerPresentation::clear_viewer_frames(const std::optional<std::string>& session) {
  if (!session) return;
  std::lock_guard lock(registry_mutex_);
  const auto it = registry_.find(*session);
  if (it == registry_.end()) return;
  it->second.held_frame.reset();
  it->second.held_parallel_frame.reset();
  it->second.last_blur_at.reset();
}

bool ViewerPresentation::is_viewer_sas_visible(const std::string& session) const {
  std::lock_guard lock(registry_mutex_);
  const auto it = registry_.find(session);
  return it != registry_.end() && it->second.sas_visible;
}

bool ViewerPresentation::is_viewer_frame_received(const std::string& session) const {
  std::lock_guard lock(registry_mutex_);
  const auto it = registry_.find(session);
  return it != registry_.end() && it->second.frame_received;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> ViewerPresentation::held_frame_size(
    const std::string& session) const {
  std::lock_guard lock(registry_mutex_);
  const auto it = registry_.find(session);
  if (it == registry_.end() || !it->second.held_frame) return std::nullopt;
  return std::pair{it->second.held_frame->width, it->second.held_frame->height};
}

void ViewerPresentation::set_viewer_sas_overlay(const std::string& session, bool visible) {
  {
    std::lock_guard lock(registry_mutex_);
    const auto it = registry_.find(session);
    if (it == registry_.end()) return;
    Entry& entry = it->second;
    entry.sas_visible = visible;
    entry.overlay_flag->store(visible);
    entry.last_blur_at.reset();
    entry.parallel_mode.reset();
    if (!visible) {
      entry.held_parallel_frame.reset();
      if (auto held = std::exchange(entry.held_frame, std::nullopt)) present_natively(std::move(*held), session);
    }
  }
  (void)events_.emit_all("viewer-sas-visibility", {{"session_id", session}, {"visible", visible}});
}

std::optional<std::string> ViewerPresentation::get_active_viewer_session_id() const { return sessions_.active(); }

void ViewerPresentation::set_active_viewer_session_id(std::optional<std::string> session) {
  if (sessions_.set_active(std::move(session))) native_.reset_blackness();
}

bool ViewerPresentation::is_viewer_screen_locked(const std::optional<std::string>& session) const {
  return sessions_.is_screen_locked(session);
}

void ViewerPresentation::set_viewer_screen_locked(const std::optional<std::string>& session, bool locked) {
  if (sessions_.set_screen_locked(session, locked)) native_.reset_blackness();
}

void ViewerPresentation::present_viewer_frame(const ViewHandle& view, std::uint32_t width, std::uint32_t height,
                                              std::vector<std::uint8_t> rgba,
                                              const std::optional<std::string>& session) {
  if (!session) {
    native_.present_native_frame(width, height, std::move(rgba), std::nullopt, 2);
    return;
  }
  PresentedFrame frame;
  frame.rgba = std::move(rgba);
  frame.view = view;
  frame.width = width;
  frame.height = height;
  present_frame(std::move(frame), session);
}

void ViewerPresentation::present_viewer_picture(const ViewHandle& view, PictureUpdate update,
                                                const std::optional<std::string>& session) {
  if (!update.picture) return;
  PresentedFrame frame;
  frame.view = view;
  frame.width = update.picture->width;
  frame.height = update.picture->height;
  frame.shared = std::move(update.picture);
  frame.changed = std::move(update.changed);
  frame.base = update.base;
  if (!session) {
    native_.present_native_picture(std::move(frame.shared), frame.changed, frame.base, std::nullopt, 2);
    return;
  }
  present_frame(std::move(frame), session);
}

void ViewerPresentation::present_frame(PresentedFrame frame, const std::optional<std::string>& session) {
  const bool locked = sessions_.is_screen_locked(session);
  frame.black = static_cast<std::uint8_t>(is_black_frame(frame.pixels(), frame.width, frame.height, locked) ? 1 : 0);
  const std::uint32_t width = frame.width;
  const std::uint32_t height = frame.height;

  bool first = false;
  {
    std::lock_guard lock(registry_mutex_);
    const auto it = registry_.find(*session);
    if (it == registry_.end()) return;
    Entry& entry = it->second;
    first = !entry.frame_received;
    entry.frame_received = true;
    if (entry.sas_visible) {
      const auto now = now_();
      if (!entry.last_blur_at || now - *entry.last_blur_at >= kBlurInterval) {
        entry.last_blur_at = now;
        if (auto blurred = make_blurred_frame(frame)) present_natively(std::move(*blurred), session);
      }
      // Shown later over blurred pictures: all of it changes then.
      frame.changed.clear();
      entry.held_frame = std::move(frame);
    } else {
      present_natively(std::move(frame), session);
    }
  }
  if (first) {
    (void)events_.emit_all("viewer-frame-ready", {{"session_id", *session}, {"width", width}, {"height", height}});
  }
}

void ViewerPresentation::present_parallel_frame(const std::string& session, const std::string& mode,
                                                std::uint32_t width, std::uint32_t height,
                                                std::span<const std::uint8_t> rgba, bool screen_locked) {
  std::lock_guard lock(registry_mutex_);
  const auto it = registry_.find(session);
  if (it == registry_.end() || !it->second.sas_visible) return;
  Entry& entry = it->second;
  const auto now = now_();
  if (entry.parallel_mode && *entry.parallel_mode != mode && entry.last_blur_at &&
      now - *entry.last_blur_at < kModeChangeHold) {
    return;
  }
  if (entry.last_blur_at && now - *entry.last_blur_at < kBlurInterval) return;
  entry.last_blur_at = now;
  entry.parallel_mode = mode;
  if (entry.view_handles.empty()) return;

  PresentedFrame frame;
  frame.rgba.assign(rgba.begin(), rgba.end());
  frame.view = entry.view_handles.front();
  frame.width = width;
  frame.height = height;
  frame.black = is_black_frame(frame.rgba, width, height, screen_locked) ? 1 : 0;
  auto blurred = make_blurred_frame(frame);
  if (!blurred) return;
  entry.frame_received = true;
  entry.held_parallel_frame = *blurred;
  set_viewer_screen_locked(session, screen_locked);
  present_natively(std::move(*blurred), session);
}

void ViewerPresentation::activate_viewer_presentation(const std::string& session) {
  std::lock_guard lock(registry_mutex_);
  const auto it = registry_.find(session);
  if (it == registry_.end() || !it->second.sas_visible) return;
  if (it->second.held_parallel_frame) {
    present_natively(*it->second.held_parallel_frame, session);
  } else if (it->second.held_frame) {
    if (auto blurred = make_blurred_frame(*it->second.held_frame)) present_natively(std::move(*blurred), session);
  }
}

}  // namespace kavlud::remote_view
