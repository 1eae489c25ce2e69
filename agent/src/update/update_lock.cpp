#include "update/update_lock.hpp"

#include "platform/child_process.hpp"
#include "platform/environment.hpp"
#include "presence/presence_markers.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kavlud::update {
namespace {

constexpr std::string_view kUnsafeLockFile = "Unsafe update lock file";

// The folder may belong to this user, or to root; nobody else may write it.
std::expected<void, std::string> check_lock_dir(const std::filesystem::path& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) {
    return std::unexpected("Could not open the update lock folder " + dir.string() + ": " + platform::os_error_text(errno));
  }
  const auto uid = presence::current_uid();
  if (!S_ISDIR(st.st_mode) || (st.st_uid != uid && st.st_uid != 0) || (st.st_mode & 022) != 0) {
    return std::unexpected("The update lock folder " + dir.string() + " may be changed by other users");
  }
  return {};
}

std::expected<UpdateLockGuard, std::string> acquire(const UpdateLockSettings& settings, int operation,
                                                    std::string_view busy) {
  auto fd = open_update_lock_file(settings);
  if (!fd) return std::unexpected(fd.error());
  UpdateLockGuard guard(*fd);
  for (;;) {
    if (::flock(*fd, operation | LOCK_NB) == 0) return guard;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::unexpected(std::string(busy));
    return std::unexpected("Could not lock " + (settings.dir / kUpdateLockFileName).string() + ": " +
                           platform::os_error_text(errno));
  }
}

}  // namespace

UpdateLockGuard& UpdateLockGuard::operator=(UpdateLockGuard&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void UpdateLockGuard::release() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<UpdateLockSettings, std::string> default_update_lock_settings() {
  auto dir = presence::private_runtime_dir(platform::process_environment());
  if (!dir) return std::unexpected("No private folder for the update lock: " + dir.error());
  return UpdateLockSettings{std::move(*dir)};
}

std::expected<int, std::string> open_update_lock_file(const UpdateLockSettings& settings) {
  if (auto ok = check_lock_dir(settings.dir); !ok) return std::unexpected(ok.error());
  const auto path = settings.dir / kUpdateLockFileName;
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return std::unexpected(std::string(kUnsafeLockFile));
  // Non-blocking, so a FIFO planted at the path cannot hold the open.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) {
    if (errno == ELOOP) return std::unexpected(std::string(kUnsafeLockFile));
    return std::unexpected("Could not open " + path.string() + ": " + platform::os_error_text(errno));
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string(kUnsafeLockFile));
  }
  return fd;
}

std::expected<UpdateLockGuard, std::string> acquire_session_update_guard(const UpdateLockSettings& settings) {
  return acquire(settings, LOCK_SH, kSessionRefusedDuringUpdate);
}

std::expected<UpdateLockGuard, std::string> acquire_update_lock(const UpdateLockSettings& settings) {
  return acquire(settings, LOCK_EX, kUpdateRefusedDuringSession);
}

std::atomic<bool>& update_in_progress() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::expected<UpdateLockGuard, std::string> begin_session_start(const UpdateLockSettings& settings) {
  if (update_in_progress().load()) return std::unexpected(std::string(kSessionRefusedDuringUpdate));
  return acquire_session_update_guard(settings);
}

}  // namespace kavlud::update
