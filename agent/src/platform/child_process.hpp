#pragma once
// Running system programs: the one place that starts child processes, with
// standard input from the null device, captured and bounded output, a time
// limit on every run and a chosen search path, behind an interface so that
// tests put fakes in place of systemctl, pkexec, gsettings and the like.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavlud::platform {

// The text of an operating-system error: the C library's description, then
// " (os error N)".
[[nodiscard]] std::string os_error_text(int error_number);

struct ProgramCall {
  // An absolute path, or a bare name looked up in `search_path`.
  std::string program;
  std::vector<std::string> args;
  // The PATH that a bare name is looked up in; none: the process's PATH.
  std::optional<std::string> search_path;
  // Variables removed from the inherited environment of the child.
  std::vector<std::string> unset_env;
  // Captured output goes into the result; inherited output goes to the
  // agent's own streams. Standard input is always the null device unless
  // `inherit_stdin` is set.
  enum class Output : std::uint8_t { capture, inherit, discard };
  Output output = Output::capture;
  bool inherit_stdin = false;
  // After this the child (its whole process group when `own_group`) gets
  // SIGTERM, and SIGKILL after `kill_grace`; a child that has not ended
  // `kill_grace` after that (it may run with other rights) is no longer
  // waited for and reads as ended by SIGKILL.
  std::chrono::milliseconds time_limit{10'000};
  std::chrono::milliseconds kill_grace{2'000};
  // Starts the child as the leader of a process group of its own.
  bool own_group = false;
  // Bytes kept per captured stream; the rest is read and dropped.
  std::size_t max_output = std::size_t{1} << 20;
};

struct ProgramExit {
  enum class Kind : std::uint8_t { exited, signaled };
  Kind kind = Kind::exited;
  int code = 0;    // the exit code, when exited
  int signal = 0;  // the signal, when signaled
  bool core_dumped = false;
  // Whether the time limit ran out and the child was ended for it.
  bool timed_out = false;

  [[nodiscard]] bool success() const noexcept { return kind == Kind::exited && code == 0; }
  // "exit status: N", or "signal: N (SIGNAME)" with " (core dumped)" after it
  // when a core was written.
  [[nodiscard]] std::string describe() const;
};

struct ProgramResult {
  ProgramExit exit;
  std::string out;  // standard output as bytes (captured calls only)
  std::string err;  // standard error as bytes (captured calls only)
};

class ProgramRunner {
 public:
  virtual ~ProgramRunner() = default;
  // Runs the call to its end (or its time limit). Fails with os_error_text
  // of the reason when the program cannot be started, a bare name that is
  // not found included (ENOENT). Blocking; any thread but a runtime worker.
  [[nodiscard]] virtual std::expected<ProgramResult, std::string> run(const ProgramCall& call) = 0;
};

// The runner that starts real processes.
[[nodiscard]] ProgramRunner& system_program_runner();

// A program that outlives the agent: started with the null device on all
// three standard streams, as the leader of a new process group, in
// `working_dir`, and never waited for.
struct DetachedCall {
  std::string program;  // an absolute path
  // The child's argv[0] and the rest; argv[0] is what process lists show.
  std::vector<std::string> argv;
  std::vector<std::string> unset_env;
  std::string working_dir;
};

// Starts `call`; fails with os_error_text when it cannot be started. The
// child is reaped by a small thread of its own, so it never stays a zombie
// of the agent.
[[nodiscard]] std::expected<void, std::string> spawn_detached(const DetachedCall& call);

// The full path of `name` in the colon-separated `search_path`: the first
// entry where it is an executable regular file. A name with a "/" is taken
// as it is. Empty entries stand for the working directory, as in PATH.
[[nodiscard]] std::optional<std::string> find_in_search_path(std::string_view name, std::string_view search_path);

// A version-4 UUID from the system random source, 36 characters, hyphenated
// and lower case.
[[nodiscard]] std::string random_uuid_v4();

}  // namespace kavlud::platform
