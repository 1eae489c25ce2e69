#pragma once
// A private Xvfb for one test: started on a display number the server picks
// itself (-displayfd), so tests can run in parallel, and stopped when the
// object goes. The server dies with the test process even if that crashes.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace kavlud::x11_capture::testing {

class XvfbServer {
 public:
  // Starts `Xvfb -screen 0 <width>x<height>x<depth>` (with `extra`
  // arguments after it, such as "-extension", "DAMAGE" to leave one out) and
  // waits until it accepts connections.
  [[nodiscard]] static std::expected<std::unique_ptr<XvfbServer>, std::string> start(
      std::uint16_t width, std::uint16_t height, int depth = 24, const std::vector<std::string>& extra = {});
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;
  ~XvfbServer();

  // ":<number>", for xcb_connect.
  [[nodiscard]] const std::string& display_name() const { return display_name_; }

 private:
  XvfbServer(pid_t pid, std::string display_name) : pid_(pid), display_name_(std::move(display_name)) {}

  pid_t pid_;
  std::string display_name_;
};

}  // namespace kavlud::x11_capture::testing
