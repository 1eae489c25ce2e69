#include "platform/child_process.hpp"

#include "common/unique_fd.hpp"
#include "platform/environment.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace kavlud::platform {
namespace {

using Clock = std::chrono::steady_clock;

struct SpawnActions {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  SpawnActions() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  ~SpawnActions() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// The child starts with every signal at its default and none blocked,
// whatever the agent set for itself (SIGPIPE, for one).
int prepare_attributes(posix_spawnattr_t& attr, bool own_group) {
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_group) flags = static_cast<short>(flags | POSIX_SPAWN_SETPGROUP);
  int rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0 && own_group) rc = posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, flags);
  return rc;
}

// The environment the child inherits, without the removed variables. Taken
// under the environment lock, so a variable changed at the same time is
// seen whole or not at all.
std::vector<std::string> child_environment(const std::vector<std::string>& unset) {
  std::vector<std::string> out;
  const auto lock = lock_process_environment();
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    bool removed = false;
    for (const auto& u : unset) removed = removed || name == u;
    if (!removed) out.emplace_back(text);
  }
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

std::optional<std::string> process_path() {
  const auto lock = lock_process_environment();
  const char* value = std::getenv("PATH");
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Reads what is there without waiting; false once the pipe is at its end
// or broken.
bool drain(int fd, std::string& into, std::size_t max) {
  std::array<char, 8192> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      const auto got = static_cast<std::size_t>(n);
      if (into.size() < max) into.append(buffer.data(), std::min(got, max - into.size()));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

void signal_child(pid_t pid, bool group, int sig) {
  if (group) {
    ::kill(-pid, sig);
  } else {
    ::kill(pid, sig);
  }
}

class SystemRunner final : public ProgramRunner {
 public:
  std::expected<ProgramResult, std::string> run(const ProgramCall& call) override {
    std::string path = call.program;
    if (path.find('/') == std::string::npos) {
      const std::optional<std::string> search = call.search_path ? call.search_path : process_path();
      const auto found = find_in_search_path(path, search.value_or("/usr/local/bin:/usr/bin:/bin"));
      if (!found) return std::unexpected(os_error_text(ENOENT));
      path = *found;
    }

    UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    UniqueFd null_out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (null_in.get() < 0 || null_out.get() < 0) return std::unexpected(os_error_text(errno));
    std::array<UniqueFd, 2> out_pipe;
    std::array<UniqueFd, 2> err_pipe;
    const bool capture = call.output == ProgramCall::Output::capture;
    if (capture) {
      for (auto* p : {&out_pipe, &err_pipe}) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
        (*p)[0].reset(fds[0]);
        (*p)[1].reset(fds[1]);
        ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
      }
    }

    SpawnActions spawn;
    int rc = prepare_attributes(spawn.attr, call.own_group);
    if (rc == 0 && !call.inherit_stdin) rc = posix_spawn_file_actions_adddup2(&spawn.actions, null_in.get(), 0);
    if (rc == 0 && capture) {
      rc = posix_spawn_file_actions_adddup2(&spawn.actions, out_pipe[1].get(), 1);
      if (rc == 0) rc = posix_spawn_file_actions_adddup2(&spawn.actions, err_pipe[1].get(), 2);
    } else if (rc == 0 && call.output == ProgramCall::Output::discard) {
      rc = posix_spawn_file_actions_adddup2(&spawn.actions, null_out.get(), 1);
      if (rc == 0) rc = posix_spawn_file_actions_adddup2(&spawn.actions, null_out.get(), 2);
    }
    if (rc != 0) return std::unexpected(os_error_text(rc));

    std::vector<std::string> argv_text;
    argv_text.push_back(call.program);
    argv_text.insert(argv_text.end(), call.args.begin(), call.args.end());
    std::vector<std::string> env_text = child_environment(call.unset_env);
    auto argv = pointers(argv_text);
    auto envp = pointers(env_text);
    pid_t pid = 0;
    rc = ::posix_spawn(&pid, path.c_str(), &spawn.actions, &spawn.attr, argv.data(), envp.data());
    if (rc != 0) return std::unexpected(os_error_text(rc));
    out_pipe[1].reset();
    err_pipe[1].reset();
    return wait_for(pid, call, out_pipe[0], err_pipe[0]);
  }

 private:
  static ProgramResult wait_for(pid_t pid, const ProgramCall& call, UniqueFd& out_fd, UniqueFd& err_fd) {
    ProgramResult result;
    const auto deadline = Clock::now() + call.time_limit;
    std::optional<Clock::time_point> kill_at;
    bool killed = false;
    int status = 0;
    bool reaped = false;
    bool out_open = out_fd.get() >= 0;
    bool err_open = err_fd.get() >= 0;
    for (;;) {
      if (!reaped) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) reaped = true;
      }
      if (reaped) {
        // What the child wrote before it ended; a grandchild that keeps the
        // pipe open is not waited for.
        if (out_open) (void)drain(out_fd.get(), result.out, call.max_output);
        if (err_open) (void)drain(err_fd.get(), result.err, call.max_output);
        break;
      }
      const auto now = Clock::now();
      if (now >= deadline && !kill_at) {
        result.exit.timed_out = true;
        signal_child(pid, call.own_group, SIGTERM);
        kill_at = now + call.kill_grace;
      } else if (kill_at && now >= *kill_at && !killed) {
        signal_child(pid, call.own_group, SIGKILL);
        killed = true;
      } else if (killed && now >= *kill_at + call.kill_grace) {
        // A child that gained other rights (pkexec) cannot be signalled by
        // this process; it is reaped whenever it ends, and not waited for.
        try {
          std::thread([pid] {
            int ignored = 0;
            while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
            }
          }).detach();
        } catch (const std::system_error&) {
          // It stays a zombie until the agent ends.
        }
        result.exit.kind = ProgramExit::Kind::signaled;
        result.exit.signal = SIGKILL;
        return result;
      }
      std::array<pollfd, 2> fds{};
      nfds_t count = 0;
      if (out_open) fds[count++] = pollfd{out_fd.get(), POLLIN, 0};
      if (err_open) fds[count++] = pollfd{err_fd.get(), POLLIN, 0};
      // Short ticks: the child's end is noticed by waitpid, not by the pipes.
      (void)::poll(fds.data(), count, 10);
      if (out_open) out_open = drain(out_fd.get(), result.out, call.max_output);
      if (err_open) err_open = drain(err_fd.get(), result.err, call.max_output);
    }
    if (WIFEXITED(status)) {
      result.exit.kind = ProgramExit::Kind::exited;
      result.exit.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result.exit.kind = ProgramExit::Kind::signaled;
      result.exit.signal = WTERMSIG(status);
      result.exit.core_dumped = WCOREDUMP(status);
    }
    return result;
  }
};

}  // namespace

std::string os_error_text(int error_number) {
  std::array<char, 256> buffer{};
  // The GNU strerror_r returns the text, which may or may not be the buffer.
  const char* text = ::strerror_r(error_number, buffer.data(), buffer.size());
  return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

std::string ProgramExit::describe() const {
  if (kind == Kind::exited) return "exit status: " + std::to_string(code);
  std::string text = "signal: " + std::to_string(signal);
  if (const char* name = ::sigabbrev_np(signal); name != nullptr) text += std::string(" (SIG") + name + ")";
  if (core_dumped) text += " (core dumped)";
  return text;
}

ProgramRunner& system_program_runner() {
  static SystemRunner runner;
  return runner;
}

std::expected<void, std::string> spawn_detached(const DetachedCall& call) {
  UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  UniqueFd null_out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (null_in.get() < 0 || null_out.get() < 0) return std::unexpected(os_error_text(errno));
  SpawnActions spawn;
  int rc = prepare_attributes(spawn.attr, true);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&spawn.actions, null_in.get(), 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&spawn.actions, null_out.get(), 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&spawn.actions, null_out.get(), 2);
  if (rc == 0) rc = posix_spawn_file_actions_addchdir_np(&spawn.actions, call.working_dir.c_str());
  if (rc != 0) return std::unexpected(os_error_text(rc));
  std::vector<std::string> argv_text = call.argv;
  if (argv_text.empty()) argv_text.push_back(call.program);
  std::vector<std::string> env_text = child_environment(call.unset_env);
  auto argv = pointers(argv_text);
  auto envp = pointers(env_text);
  pid_t pid = 0;
  rc = ::posix_spawn(&pid, call.program.c_str(), &spawn.actions, &spawn.attr, argv.data(), envp.data());
  if (rc != 0) return std::unexpected(os_error_text(rc));
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a reaper the child stays a zombie until the agent ends, which
    // is soon on the one path that starts it.
  }
  return {};
}

std::optional<std::string> find_in_search_path(std::string_view name, std::string_view search_path) {
  if (name.empty()) return std::nullopt;
  auto usable = [](const std::string& candidate) {
    struct stat st{};
    return ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string_view::npos) {
    std::string candidate(name);
    return usable(candidate) ? std::optional(candidate) : std::nullopt;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = search_path.find(':', start);
    std::string_view dir = search_path.substr(start, colon == std::string_view::npos ? colon : colon - start);
    if (dir.empty()) dir = ".";
    std::string candidate = std::string(dir) + "/" + std::string(name);
    if (usable(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    start = colon + 1;
  }
}

std::string random_uuid_v4() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      // The system random source is there on every supported kernel; without
      // it nothing random can be made safely.
      std::abort();
    }
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace kavlud::platform
