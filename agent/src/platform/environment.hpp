#pragma once
// The process environment behind a small interface, so that the display tests
// can be given any environment and never read the real one in tests.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kavlud::platform {

class Environment {
 public:
  virtual ~Environment() = default;
  // The raw bytes of the variable (not necessarily UTF-8), or nothing when it
  // is not set. A variable set to the empty text is present.
  [[nodiscard]] virtual std::optional<std::string> get(std::string_view name) const = 0;
  // Sets the variable, replacing any value it had.
  virtual void set(std::string_view name, std::string_view value) = 0;
};

// The real environment of the process. Every read and change goes through one
// lock, because the environment is changed at start-up while another thread
// may already be starting child processes that inherit it.
Environment& process_environment();

// Holds the lock that serialises the process environment; code that starts a
// child process takes it around the fork, so the child never sees a change
// half made. Do not call process_environment() while holding it.
[[nodiscard]] std::unique_lock<std::mutex> lock_process_environment();

}  // namespace kavlud::platform
