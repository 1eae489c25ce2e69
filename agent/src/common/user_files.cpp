#include "common/user_files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <random>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

namespace kavlud {
namespace {

std::string system_text(int error) { return std::error_code(error, std::system_category()).message(); }

// "<call> <path>: <system text>" for the errno the call left.
std::string call_failed(std::string_view call, const std::filesystem::path& path, int error) {
  std::string text(call);
  text += ' ';
  text += path.string();
  text += ": ";
  text += system_text(error);
  return text;
}

// Closes a descriptor on every path out of a function.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }
  // Closes now and reports close's own failure (a late write error on some
  // file systems).
  int close_checked() {
    const int result = ::close(std::exchange(fd_, -1));
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return std::filesystem::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir);
}

std::expected<void, std::string> write_all(int fd, std::string_view content, const std::filesystem::path& path) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(call_failed("write", path, errno));
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<void, std::string> sync_dir(const std::filesystem::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(call_failed("open", dir, errno));
  if (::fsync(fd.get()) != 0) return std::unexpected(call_failed("fsync", dir, errno));
  return {};
}

std::filesystem::path parent_or_dot(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

std::string random_uuid_v4() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Uniqueness, not secrecy, is what the name needs.
      std::random_device device;
      for (; filled < bytes.size(); ++filled) bytes[filled] = static_cast<unsigned char>(device());
      break;
    }
    filled += static_cast<std::size_t>(got);
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 9562 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

std::optional<std::filesystem::path> default_user_config_dir() {
  // The XDG base-directory rules ignore relative values of XDG_CONFIG_HOME.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
    return std::filesystem::path(config) / "kavlud";
  }
  std::optional<std::filesystem::path> home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".config" / "kavlud";
}

std::expected<void, std::string> create_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path current;
  for (const std::filesystem::path& part : dir) {
    current /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(current.c_str(), 0700) == 0) {
      // mkdir's mode passes through the umask; the directory is to be 0700.
      if (::chmod(current.c_str(), 0700) != 0) return std::unexpected(call_failed("chmod", current, errno));
      continue;
    }
    const int error = errno;
    if (error != EEXIST) return std::unexpected(call_failed("mkdir", current, error));
    struct stat info {};
    if (::stat(current.c_str(), &info) != 0) return std::unexpected(call_failed("stat", current, errno));
    if (!S_ISDIR(info.st_mode)) return std::unexpected(call_failed("mkdir", current, ENOTDIR));
  }
  return {};
}

std::string temp_name_for(const std::filesystem::path& path) {
  return "." + path.filename().string() + "." + std::to_string(::getpid()) + "." + random_uuid_v4() + ".tmp";
}

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view content) {
  return write_file_atomic_as(path, content, temp_name_for(path));
}

std::expected<void, std::string> write_file_atomic_as(const std::filesystem::path& path, std::string_view content,
                                                      const std::string& temp_name) {
  const std::filesystem::path dir = parent_or_dot(path);
  const std::string temp = (dir / temp_name).string();
  // Exclusive creation: a file of that name is never reused or followed.
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return std::unexpected(call_failed("open", temp, errno));

  // Until the rename succeeds, every way out removes the temporary file.
  bool renamed = false;
  struct RemoveTemp {
    const std::string& temp;
    const bool& renamed;
    ~RemoveTemp() {
      if (!renamed) ::unlink(temp.c_str());
    }
  } remove_temp{temp, renamed};

  // open's 0600 passes through the umask; the file is to be exactly 0600.
  if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(call_failed("fchmod", temp, errno));
  if (auto written = write_all(fd.get(), content, temp); !written) return written;
  if (::fsync(fd.get()) != 0) return std::unexpected(call_failed("fsync", temp, errno));
  if (const int error = fd.close_checked(); error != 0) return std::unexpected(call_failed("close", temp, error));
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return std::unexpected(call_failed("rename", temp + " -> " + path.string(), errno));
  }
  renamed = true;
  // The new name only survives a power cut once the folder is synced.
  return sync_dir(dir);
}

std::expected<std::string, ReadError> read_file_bounded(const std::filesystem::path& path, std::size_t max_bytes) {
  max_bytes = std::min<std::size_t>(max_bytes, SIZE_MAX - 1);  // room for the growth check's extra byte
  // O_NONBLOCK keeps open from waiting on a FIFO; a regular file ignores it.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    const int error = errno;
    return std::unexpected(ReadError{error == ENOENT ? ReadError::Kind::missing : ReadError::Kind::failed,
                                     call_failed("open", path, error)});
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return std::unexpected(ReadError{ReadError::Kind::failed, call_failed("fstat", path, errno)});
  }
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(ReadError{ReadError::Kind::failed, path.string() + ": not a regular file"});
  }
  const auto size = static_cast<std::uintmax_t>(info.st_size);
  const std::string too_large = path.string() + ": larger than " + std::to_string(max_bytes) + " bytes";
  if (size > max_bytes) return std::unexpected(ReadError{ReadError::Kind::too_large, too_large});

  // One byte of room beyond the bound tells a file that grew since fstat.
  std::string content(static_cast<std::size_t>(size) + 1, '\0');
  std::size_t filled = 0;
  for (;;) {
    if (filled == content.size()) {
      if (content.size() > max_bytes) {
        return std::unexpected(ReadError{ReadError::Kind::too_large, too_large});
      }
      content.resize(std::min(max_bytes + 1, content.size() * 2));
    }
    const ssize_t got = ::read(fd.get(), content.data() + filled, content.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ReadError{ReadError::Kind::failed, call_failed("read", path, errno)});
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > max_bytes) return std::unexpected(ReadError{ReadError::Kind::too_large, too_large});
  content.resize(filled);
  return content;
}

std::expected<void, std::string> update_file_locked(const std::filesystem::path& path, std::size_t max_bytes,
                                                    const FileUpdate& update) {
  const std::filesystem::path dir = parent_or_dot(path);
  // Each call opens its own descriptor, so flock also orders threads of one
  // process; the lock goes with the descriptor.
  Fd lock(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (lock.get() < 0) return std::unexpected(call_failed("open", dir, errno));
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(call_failed("flock", dir, errno));
  }
  std::expected<std::string, std::string> next = update(read_file_bounded(path, max_bytes));
  if (!next) return std::unexpected(std::move(next).error());
  return write_file_atomic(path, *next);
}

std::optional<UserFiles> UserFiles::from_environment() {
  std::optional<std::filesystem::path> dir = default_user_config_dir();
  if (!dir) return std::nullopt;
  return UserFiles(std::move(*dir));
}

std::expected<void, std::string> UserFiles::ensure_dir() const { return create_private_dirs(dir_); }

std::expected<void, std::string> UserFiles::write(std::string_view name, std::string_view content) const {
  if (auto made = ensure_dir(); !made) return made;
  return write_file_atomic(path_of(name), content);
}

std::expected<std::string, ReadError> UserFiles::read(std::string_view name, std::size_t max_bytes) const {
  return read_file_bounded(path_of(name), max_bytes);
}

std::expected<void, std::string> UserFiles::update(std::string_view name, std::size_t max_bytes,
                                                   const FileUpdate& update) const {
  if (auto made = ensure_dir(); !made) return made;
  return update_file_locked(path_of(name), max_bytes, update);
}

}  // namespace kavlud
