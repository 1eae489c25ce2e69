#pragma once
// Recording stand-ins for the injector's X11 connection and portal input:
// each call becomes one line of text, in order.

#include "input/injector.hpp"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

namespace kavlud::input::testing {

struct Recorded {
  std::vector<std::string> lines;
  std::string fail_on;  // a call whose line starts with this fails
};

class RecordingX11 final : public X11Injection {
 public:
  explicit RecordingX11(std::shared_ptr<Recorded> log) : log_(std::move(log)) {}
  std::expected<void, std::string> move_pointer(ScreenPoint p) override { return note(fmt::format("move {},{}", p.x, p.y)); }
  std::expected<void, std::string> button(std::uint8_t b, bool pressed) override {
    return note(fmt::format("button {} {}", b, pressed ? "down" : "up"));
  }
  std::expected<void, std::string> click(std::uint8_t b) override { return note(fmt::format("click {}", b)); }
  std::expected<void, std::string> key(const X11Key& key, bool pressed) override {
    const char* dir = pressed ? "down" : "up";
    if (const auto* code = std::get_if<X11Keycode>(&key)) return note(fmt::format("keycode {} {}", code->keycode, dir));
    return note(fmt::format("keysym {:#x} {}", std::get<X11Keysym>(key).keysym, dir));
  }
  std::expected<void, std::string> type_text(std::string_view text) override { return note(fmt::format("type {}", text)); }

 private:
  std::expected<void, std::string> note(std::string line) {
    const bool fail = !log_->fail_on.empty() && line.rfind(log_->fail_on, 0) == 0;
    log_->lines.push_back(std::move(line));
    if (fail) return std::unexpected(std::string("xdo failed"));
    return {};
  }
  std::shared_ptr<Recorded> log_;
};

class RecordingPortal final : public PortalInput {
 public:
  explicit RecordingPortal(std::shared_ptr<Recorded> log) : log_(std::move(log)) {}
  bool available = true;
  int accept = 1 << 30;  // how many more actions are queued
  bool is_available() override { return available; }
  bool send(const pipewire_capture::PortalInputAction& action) override {
    if (accept <= 0) return false;
    --accept;
    log_->lines.push_back(pipewire_capture::describe_input_action(action));
    return true;
  }

 private:
  std::shared_ptr<Recorded> log_;
};

}  // namespace kavlud::input::testing
