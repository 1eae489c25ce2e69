#include "common/log.hpp"

#include "common/log_capture.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace kavlud {
namespace {

// The capture in place, if any. Changed and followed under capture_lock, so
// that no line reaches a capture that is being destroyed; the flag keeps
// log_line off the lock while no capture exists.
std::mutex capture_lock;
LogCapture* current_capture = nullptr;  // guarded by capture_lock
std::atomic<bool> capturing{false};

}  // namespace

LogCapture::LogCapture() {
  std::lock_guard lock(capture_lock);
  previous_ = current_capture;
  current_capture = this;
  capturing.store(true, std::memory_order_release);
}

LogCapture::~LogCapture() {
  std::lock_guard lock(capture_lock);
  if (current_capture == this) {
    current_capture = previous_;
  } else {
    // Not the newest: unlink it from the chain of older captures.
    for (LogCapture* c = current_capture; c != nullptr; c = c->previous_) {
      if (c->previous_ == this) {
        c->previous_ = previous_;
        break;
      }
    }
  }
  capturing.store(current_capture != nullptr, std::memory_order_release);
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> LogCapture::lines(std::string_view area) const {
  const std::string prefix = format_log_line(area, "");
  std::vector<std::string> out;
  std::lock_guard lock(mutex_);
  for (const std::string& line : lines_) {
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

std::string format_log_line(std::string_view area, std::string_view message) {
  std::string line;
  line.reserve(8 + area.size() + 2 + message.size());
  line.append("kavlud-").append(area).append(": ").append(message);
  // A message never spans lines: a stray newline would forge a second entry.
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

void log_line(std::string_view area, std::string_view message) {
  std::string line = format_log_line(area, message);
  if (capturing.load(std::memory_order_acquire)) {
    std::lock_guard lock(capture_lock);
    if (current_capture != nullptr) {
      std::lock_guard kept(current_capture->mutex_);
      current_capture->lines_.push_back(std::move(line));
      return;
    }
  }
  line.push_back('\n');
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace kavlud
