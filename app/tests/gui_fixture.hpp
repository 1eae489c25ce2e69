#pragma once
// What the window tests share: a private Xvfb for the test process,
// WebKit's test switches, a nested-loop pump, page script evaluation
// and screenshots of the root window by pixels.

#include "app/agent_hooks.hpp"
#include "shell/shell.hpp"
#include "xvfb_server.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavlud::app::testing {

using namespace std::chrono_literals;

// Starts the Xvfb once per test program and points DISPLAY at it.
void use_private_display();

// A file's whole text ("" when it cannot be read).
std::string read_text(const std::string& path);

// A shell started with the program's dispatcher, allow table and content
// policy over a fresh application state (device "123456789", no services).
struct ShellRun {
  std::shared_ptr<const shell::AssetStore> assets;
  std::vector<shell::WindowOptions> windows;
  std::vector<std::string> user_scripts;
  std::string application_id = "com.kavlud.agent.test";
  std::string language = "sr";
  // Answers a call before the dispatcher sees it (a test's stand-in for back
  // end commands); false hands the call on.
  std::function<bool(shell::CommandCall&)> answer_first;
  // The service the commands reach (a closed loopback port by default).
  std::string api_url = "http://127.0.0.1:9";
  // Without a stored device the page's start-up registers one.
  bool registered = true;
  // Where the configuration is saved; none keeps it in memory only.
  std::optional<std::filesystem::path> config_dir;
  // Fills the agent hooks the commands reach (registration inputs etc.).
  std::function<void(AgentHooks&)> agent;
};
// Runs `body` on the main thread once the windows exist, then ends the shell.
void run_shell(const ShellRun& run, const std::function<void(shell::Shell&)>& body);

// Window tests: the private display and the Linux platform profile, once
// per suite.
class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
};

// Added before the page's scripts: every console warning or error, uncaught
// error, unhandled rejection and policy violation goes to window.__problems.
extern const char* const kPageProblemRecorder;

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
