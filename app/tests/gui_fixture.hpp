#pragma once
// What the window tests share: a private Xvfb for the test process,
// WebKit's test switches, a nested-loop pump, page script evaluation
// and screenshots of the root window by pixels.

#include "shell/shell.hpp"
#include "xvfb_server.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kavlud::app::testing {

using namespace std::chrono_literals;

// Starts the Xvfb once per test program and points DISPLAY at it.
void use_private_display();

// Runs the GLib default context until `done` says so or `limit` passes.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s);
// Runs the loop for `time`.
void pump_for(std::chrono::milliseconds time);

// Evaluates `script` in the window and waits for its JSON value.
std::optional<std::string> evaluate(shell::Shell& shell, std::string_view label, const std::string& script);
// Polls `script` until its JSON value is not "null"; the value, or nothing.
std::optional<std::string> wait_for_value(shell::Shell& shell, std::string_view label, const std::string& script,
                                          std::chrono::milliseconds limit = 15s);

struct Rgb {
  int r = 0, g = 0, b = 0;
};
// A screenshot of the whole screen, kept while the object lives.
class Screenshot {
 public:
  Screenshot();
  ~Screenshot();
  Screenshot(const Screenshot&) = delete;
  Screenshot& operator=(const Screenshot&) = delete;
  [[nodiscard]] bool valid() const { return pixbuf_ != nullptr; }
  [[nodiscard]] Rgb at(int x, int y) const;
  void save(const std::string& path) const;

 private:
  GdkPixbuf* pixbuf_ = nullptr;
};

bool near(Rgb got, Rgb want, int tolerance = 24);

}  // namespace kavlud::app::testing
