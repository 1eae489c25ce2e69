#include "input/x11_injection.hpp"

#include <fmt/format.h>

#include <string_view>
#include <variant>

// libxdo's header has no C++ guard of its own.
extern "C" {
#include <xdo.h>
}
#include <X11/extensions/XTest.h>

namespace kavlud::input {

namespace {

// Between the keys of typed text, in microseconds: enough for clients to see
// a remapped key before libxdo restores the keyboard map.
constexpr useconds_t kTypingDelay = 2000;

std::expected<void, std::string> check(int status, std::string_view what) {
  if (status == XDO_SUCCESS) return {};
  return std::unexpected(fmt::format("libxdo could not {}", what));
}

class XdoInjection final : public X11Injection {
 public:
  explicit XdoInjection(xdo_t* xdo) : xdo_(xdo) {}
  XdoInjection(const XdoInjection&) = delete;
  XdoInjection& operator=(const XdoInjection&) = delete;
  ~XdoInjection() override { xdo_free(xdo_); }

  std::expected<void, std::string> move_pointer(ScreenPoint point) override {
    return check(xdo_move_mouse(xdo_, point.x, point.y, DefaultScreen(xdo_->xdpy)), "move the pointer");
  }

  std::expected<void, std::string> button(std::uint8_t x_button, bool pressed) override {
    if (pressed) return check(xdo_mouse_down(xdo_, CURRENTWINDOW, x_button), "press a mouse button");
    return check(xdo_mouse_up(xdo_, CURRENTWINDOW, x_button), "release a mouse button");
  }

  std::expected<void, std::string> click(std::uint8_t x_button) override {
    return check(xdo_click_window(xdo_, CURRENTWINDOW, x_button), "click a mouse button");
  }

  std::expected<void, std::string> key(const X11Key& key, bool pressed) override {
    if (const auto* code = std::get_if<X11Keycode>(&key)) {
      // By position: the keycode itself, whatever the layout puts on it.
      if (XTestFakeKeyEvent(xdo_->xdpy, code->keycode, pressed ? True : False, CurrentTime) == 0) {
        return std::unexpected(std::string("libxdo could not send a key event"));
      }
      XFlush(xdo_->xdpy);
      return {};
    }
    const char* name = XKeysymToString(std::get<X11Keysym>(key).keysym);
    if (name == nullptr) return std::unexpected(std::string("libxdo could not name the key"));
    if (pressed) return check(xdo_send_keysequence_window_down(xdo_, CURRENTWINDOW, name, 0), "press a key");
    return check(xdo_send_keysequence_window_up(xdo_, CURRENTWINDOW, name, 0), "release a key");
  }

  std::expected<void, std::string> type_text(std::string_view text) override {
    const std::string owned(text);
    return check(xdo_enter_text_window(xdo_, CURRENTWINDOW, owned.c_str(), kTypingDelay), "type text");
  }

 private:
  xdo_t* xdo_;
};

}  // namespace

std::expected<std::unique_ptr<X11Injection>, std::string> open_xdo_injection(const std::string& display_name) {
  xdo_t* xdo = xdo_new(display_name.empty() ? nullptr : display_name.c_str());
  if (xdo == nullptr) return std::unexpected(std::string("libxdo could not open the X display"));
  return std::make_unique<XdoInjection>(xdo);
}

}  // namespace kavlud::input
