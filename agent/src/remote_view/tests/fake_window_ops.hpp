#pragma once
// Windows without a window manager for the state-machine tests, and a main
// thread that runs each job at once (or drops it).

#include "remote_view/main_thread.hpp"
#include "remote_view/window_ops.hpp"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kavlud::remote_view::testing {

class InlinePoster : public MainThreadPoster {
 public:
  bool post(Job job) override {
    if (refuse) return false;
    if (drop) return true;  // taken, never run
    std::lock_guard lock(mutex_);  // one job at a time, as on a real main thread
    job();
    return true;
  }
  [[nodiscard]] bool on_main_thread() const override { return true; }

  std::atomic<bool> refuse{false};
  std::atomic<bool> drop{false};

 private:
  std::recursive_mutex mutex_;
};

class FakeWindowOps : public WindowOps {
 public:
  struct Window {
    WebWindowOptions window_options;
    EventHandler handler;
    std::string title;
    bool visible = false;
    bool minimized = false;
    bool maximized = false;
    bool fullscreen = false;
    std::vector<std::string> scripts;
  };

  bool exists(std::string_view label) override {
    std::lock_guard lock(mutex);
    return windows.contains(std::string(label));
  }
  std::expected<void, std::string> create(const WebWindowOptions& window_options, EventHandler handler) override {
    std::lock_guard lock(mutex);
    ++creations;
    if (windows.contains(window_options.label)) return std::unexpected(window_options.label + " window already exists");
    Window w{window_options, std::move(handler), window_options.title, !window_options.hidden, false, false, false, {}};
    windows[window_options.label] = std::move(w);
    return {};
  }
  std::expected<bool, std::string> is_visible(std::string_view label) override {
    return read(label, [](Window& w) { return w.visible; });
  }
  std::expected<bool, std::string> is_minimized(std::string_view label) override {
    return read(label, [](Window& w) { return w.minimized; });
  }
  std::expected<bool, std::string> is_maximized(std::string_view label) override {
    return read(label, [](Window& w) { return w.maximized; });
  }
  std::expected<void, std::string> set_title(std::string_view label, std::string_view title) override {
    return change(label, [&](Window& w) { w.title = std::string(title); });
  }
  std::expected<void, std::string> show(std::string_view label) override {
    if (show_error) return std::unexpected("show failed");
    return change(label, [&](Window& w) {
      w.visible = true;
      ++shows;
    });
  }
  std::expected<void, std::string> hide(std::string_view label) override {
    return change(label, [&](Window& w) {
      ++hides;
      if (hides_to_stay_visible > 0) {
        --hides_to_stay_visible;
        return;
      }
      w.visible = false;
    });
  }
  std::expected<void, std::string> unminimize(std::string_view label) override {
    return change(label, [](Window& w) { w.minimized = false; });
  }
  std::expected<void, std::string> minimize(std::string_view label) override {
    return change(label, [](Window& w) { w.minimized = true; });
  }
  std::expected<void, std::string> focus(std::string_view label) override {
    return change(label, [&](Window&) { ++focuses; });
  }
  std::expected<void, std::string> set_fullscreen(std::string_view label, bool on) override {
    return change(label, [&](Window& w) { w.fullscreen = on; });
  }
  void request_close(std::string_view label) override {
    EventHandler handler;
    {
      std::lock_guard lock(mutex);
      auto it = windows.find(std::string(label));
      if (it == windows.end()) return;
      handler = it->second.handler;
    }
    const bool veto = handler && handler(WindowEvent::close_requested);
    std::lock_guard lock(mutex);
    if (!veto) windows.erase(std::string(label));
  }
  void evaluate_script(std::string_view label, std::string_view script) override {
    (void)change(label, [&](Window& w) { w.scripts.emplace_back(script); });
  }

  // Delivers a window event as the shell would.
  bool deliver(std::string_view label, WindowEvent event) {
    EventHandler handler;
    {
      std::lock_guard lock(mutex);
      handler = windows.at(std::string(label)).handler;
    }
    return handler(event);
  }
  Window& at(std::string_view label) { return windows.at(std::string(label)); }

  std::recursive_mutex mutex;
  std::map<std::string, Window> windows;
  int creations = 0;
  int shows = 0;
  int hides = 0;
  int focuses = 0;
  int hides_to_stay_visible = 0;
  bool show_error = false;

 private:
  template <class F>
  std::expected<bool, std::string> read(std::string_view label, F f) {
    std::lock_guard lock(mutex);
    auto it = windows.find(std::string(label));
    if (it == windows.end()) return std::unexpected("no window " + std::string(label));
    return f(it->second);
  }
  template <class F>
  std::expected<void, std::string> change(std::string_view label, F f) {
    std::lock_guard lock(mutex);
    auto it = windows.find(std::string(label));
    if (it == windows.end()) return std::unexpected("no window " + std::string(label));
    f(it->second);
    return {};
  }
};

}  // namespace kavlud::remote_view::testing
