#include "presence/presence_markers.hpp"

#include "common/unique_fd.hpp"
#include "platform/child_process.hpp"
#include "platform/text.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>

namespace kavlud::presence {
namespace {

// A marker holds at most ten digits; anything much larger is not a marker.
constexpr std::size_t kMaxMarkerBytes = 64;

// The marker's text when it is a small regular file of `uid`; opened without
// following a link and without waiting on a FIFO.
std::optional<std::string> read_marker(const std::filesystem::path& path, std::uint32_t uid) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != uid ||
      st.st_size > static_cast<off_t>(kMaxMarkerBytes)) {
    return std::nullopt;
  }
  std::array<char, kMaxMarkerBytes + 1> buffer{};
  std::size_t got = 0;
  while (got < buffer.size()) {
    const ssize_t n = ::read(fd.get(), buffer.data() + got, buffer.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxMarkerBytes) return std::nullopt;
  std::string text(buffer.data(), got);
  if (!platform::is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

std::string_view marker_name(MarkerKind kind) {
  return kind == MarkerKind::host_worker ? "host-worker.pid" : "gui.pid";
}

std::filesystem::path marker_path(const std::filesystem::path& dir, MarkerKind kind, std::uint32_t uid) {
  return dir / ("kavlud-" + std::string(marker_name(kind)) + "-" + std::to_string(uid) + ".pid");
}

std::uint32_t current_uid() { return static_cast<std::uint32_t>(::getuid()); }

bool host_session_env_present(const platform::Environment& env) {
  const auto value = env.get("KAVLUD_HOST_SESSION");
  if (!value || !platform::is_valid_utf8(*value)) return false;
  return !platform::trim_white_space(*value).empty();
}

std::optional<std::uint32_t> parse_marker_pid(std::string_view text) {
  if (!platform::is_valid_utf8(text)) return std::nullopt;
  std::string_view digits = platform::trim_white_space(text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::expected<void, std::string> check_private_dir(const std::filesystem::path& dir, std::uint32_t uid) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(platform::os_error_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 077) != 0) {
    return std::unexpected("the folder " + dir.string() + " is not a private folder of this user");
  }
  return {};
}

std::expected<std::filesystem::path, std::string> private_runtime_dir(const platform::Environment& env) {
  std::filesystem::path dir;
  if (const auto value = env.get("XDG_RUNTIME_DIR"); value && !value->empty() && value->front() == '/') {
    dir = *value;
  } else {
    dir = "/run/user/" + std::to_string(current_uid());
  }
  if (auto ok = check_private_dir(dir, current_uid()); !ok) return std::unexpected(ok.error());
  return dir;
}

PresenceMarkers::PresenceMarkers(std::filesystem::path dir, const platform::Environment& env, std::uint32_t pid)
    : dir_(std::move(dir)), env_(&env), pid_(pid) {}

std::expected<PresenceMarkers, std::string> PresenceMarkers::for_this_process() {
  auto dir = private_runtime_dir(platform::process_environment());
  if (!dir) return std::unexpected(dir.error());
  return PresenceMarkers(std::move(*dir), platform::process_environment(), static_cast<std::uint32_t>(::getpid()));
}

MarkerKind PresenceMarkers::own_kind() const {
  return host_session_env_present(*env_) ? MarkerKind::host_worker : MarkerKind::gui;
}

std::expected<void, std::string> PresenceMarkers::publish() const {
  const std::uint32_t uid = current_uid();
  const auto path = marker_path(dir_, own_kind(), uid);
  auto failed = [&](const std::string& cause) {
    return std::unexpected("Could not publish process presence at " + path.string() + ": " + cause);
  };
  if (auto ok = check_private_dir(dir_, uid); !ok) return failed(ok.error());
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (fd.get() < 0) return failed(platform::os_error_text(errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return failed(platform::os_error_text(errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != uid) return failed("presence marker has an unexpected type or owner");
  if (::ftruncate(fd.get(), 0) != 0) return failed(platform::os_error_text(errno));
  const std::string digits = std::to_string(pid_);
  std::size_t written = 0;
  while (written < digits.size()) {
    const ssize_t n = ::pwrite(fd.get(), digits.data() + written, digits.size() - written,
                               static_cast<off_t>(written));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(platform::os_error_text(errno));
    if (n == 0) return failed("the marker accepted no bytes");
    written += static_cast<std::size_t>(n);
  }
  return {};
}

void PresenceMarkers::remove() const {
  const std::uint32_t uid = current_uid();
  const auto path = marker_path(dir_, own_kind(), uid);
  const auto text = read_marker(path, uid);
  if (!text) return;
  const auto pid = parse_marker_pid(*text);
  if (pid && *pid == pid_) (void)::unlink(path.c_str());
}

bool PresenceMarkers::alive(MarkerKind kind) const {
  const std::uint32_t uid = current_uid();
  if (!check_private_dir(dir_, uid)) return false;
  const auto path = marker_path(dir_, kind, uid);
  const auto text = read_marker(path, uid);
  if (!text) return false;
  const auto pid = parse_marker_pid(*text);
  if (!pid) return false;
  // Id 0 and ids beyond pid_t would make kill() address process groups.
  if (*pid == 0 || *pid > static_cast<std::uint32_t>(INT_MAX)) {
    (void)::unlink(path.c_str());
    return false;
  }
  if (::kill(static_cast<pid_t>(*pid), 0) == 0) return true;
  // ESRCH: the process is gone. EPERM: the id now belongs to a process of
  // another user, so the worker that wrote the marker is gone as well.
  if (errno == ESRCH || errno == EPERM) (void)::unlink(path.c_str());
  return false;
}

std::expected<void, std::string> publish_presence_marker() {
  auto markers = PresenceMarkers::for_this_process();
  if (!markers) return std::unexpected(markers.error());
  return markers->publish();
}

void remove_presence_marker() {
  if (auto markers = PresenceMarkers::for_this_process()) markers->remove();
}

bool presence_marker_alive(bool host_worker) {
  auto markers = PresenceMarkers::for_this_process();
  return markers && markers->alive(host_worker ? MarkerKind::host_worker : MarkerKind::gui);
}

}  // namespace kavlud::presence
