#include "common/log.hpp"

#include <unistd.h>

#include <cerrno>

namespace kavlud {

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
