#pragma once
// Starting the built agent as a process in a test: its own configuration and
// runtime folders, its output collected, its exit status awaited with a
// limit.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kavlud::app::testing {

struct ProcessResult {
  int status = -1;  // exit status, or -1 when it did not end in time
  std::string out;
  std::string err;
};

class AgentProcess {
 public:
  // Starts KAVLUD_AGENT_PATH with `args`; `env` entries are set (an empty
  // value unsets the variable).
  AgentProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env);
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;
  // Ends the process (SIGTERM, then SIGKILL) if it still runs.
  ~AgentProcess();

  // Waits for the end; status -1 when `limit` passes first.
  ProcessResult wait(std::chrono::milliseconds limit);
  [[nodiscard]] bool running();

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::optional<int> status_;
};

// A private dbus-daemon for the test program; DBUS_SESSION_BUS_ADDRESS
// points at it from the first call on, and it ends with the program.
// Fails the test when the daemon cannot start.
void use_private_session_bus();

// A fresh folder under the test temporary directory.
std::string scratch_dir(const std::string& name);

}  // namespace kavlud::app::testing
