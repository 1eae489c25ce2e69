#pragma once
// The tests' seam of the log helper: what log_line wrote, kept in memory.

#include "common/log.hpp"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kavlud {

// The tests' seam: while a LogCapture exists, log_line keeps each line
// (formatted as format_log_line does) in it instead of writing it to
// standard error. A newer capture takes the lines until it goes; then the
// one before it takes them again.
class LogCapture {
 public:
  LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture();

  // Every line kept so far, in the order written.
  [[nodiscard]] std::vector<std::string> lines() const;
  // The lines of `area` ("kavlud-<area>: " at their start), in order.
  [[nodiscard]] std::vector<std::string> lines(std::string_view area) const;

 private:
  friend void log_line(std::string_view area, std::string_view message);

  LogCapture* previous_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;  // guarded by mutex_
};

}  // namespace kavlud
