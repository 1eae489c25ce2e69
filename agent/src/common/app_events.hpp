#pragma once
// The back end's way of telling the windows something: a named event with a
// JSON payload, to every window or to one by its label ("main",
// "remote-view", "file-transfer"). The application shell implements it on
// top of its web views; every area emits through it, and tests record.

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace kavlud {

class AppEvents {
 public:
  AppEvents() = default;
  AppEvents(const AppEvents&) = delete;
  AppEvents& operator=(const AppEvents&) = delete;
  virtual ~AppEvents() = default;

  // Delivers `event` to every window (and to the back end's own listeners of
  // that event). Any thread. Fails with a text when it cannot be delivered.
  virtual std::expected<void, std::string> emit_all(std::string_view event, const nlohmann::json& payload) = 0;

  // Delivers `event` to the one window labelled `window`. Any thread. Fails
  // with a text when it cannot be delivered, for instance when no such
  // window is open. The default fails, so a sink that never learnt about
  // single windows (a test's fake, say) delivers nothing.
  virtual std::expected<void, std::string> emit_to(std::string_view window, std::string_view event,
                                                   const nlohmann::json& /*payload*/) {
    return std::unexpected("Cannot send \"" + std::string(event) + "\" to the window \"" + std::string(window) +
                           "\": these events go to every window only");
  }
};

// The window that shows a remote computer.
inline constexpr std::string_view kRemoteViewWindow = "remote-view";
// The window whose page runs the sessions' file side: a transfer's events
// (its control texts, progress and errors) go to it alone.
inline constexpr std::string_view kFileSideWindow = "main";

}  // namespace kavlud
