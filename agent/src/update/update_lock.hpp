#pragma once
// The update lock: session starts hold it shared, the update installer
// holds it exclusively, and nobody ever waits for it. One lock file, shared
// by every process of this user (the host worker among them); the in-process
// flag update_in_progress() lets a session start of this process refuse
// before it touches the file.
//
// The file sits in the user's private runtime folder (or a root-owned folder
// nobody else may write), never in a world-writable one where another user
// could hold the lock forever or plant a link; it is opened without
// following links and only a lock held elsewhere reads as busy.

#include <atomic>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kavlud::update {

inline constexpr std::string_view kUpdateLockFileName = "kavlud-update.lock";
inline constexpr std::string_view kSessionRefusedDuringUpdate = "Kavlud is being updated";
inline constexpr std::string_view kUpdateRefusedDuringSession =
    "The service is handling a connection. Try updating again in a few seconds.";

// Where the lock file lives.
struct UpdateLockSettings {
  std::filesystem::path dir;
};

// The lock folder of this process: its private runtime folder.
[[nodiscard]] std::expected<UpdateLockSettings, std::string> default_update_lock_settings();

// Holds the lock through its own open descriptor; destroying it closes the
// descriptor and so releases the lock. Movable, not copyable.
class UpdateLockGuard {
 public:
  UpdateLockGuard() = default;
  explicit UpdateLockGuard(int fd) noexcept : fd_(fd) {}
  UpdateLockGuard(UpdateLockGuard&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UpdateLockGuard& operator=(UpdateLockGuard&& other) noexcept;
  UpdateLockGuard(const UpdateLockGuard&) = delete;
  UpdateLockGuard& operator=(const UpdateLockGuard&) = delete;
  ~UpdateLockGuard() { release(); }

  [[nodiscard]] bool holds() const noexcept { return fd_ >= 0; }
  void release() noexcept;

 private:
  int fd_ = -1;
};

// Opens (creating with mode 0600 when missing) the lock file for reading and
// writing. Refuses a folder that others may write or that belongs to another
// user but root, a link ("Unsafe update lock file") and anything but a
// regular file at the path.
[[nodiscard]] std::expected<int, std::string> open_update_lock_file(const UpdateLockSettings& settings);

// The shared lock without waiting. Held elsewhere exclusively: "Kavlud is
// being updated"; any other failure says what failed.
[[nodiscard]] std::expected<UpdateLockGuard, std::string> acquire_session_update_guard(
    const UpdateLockSettings& settings);

// The exclusive lock without waiting. Held elsewhere: "The service is
// handling a connection. Try updating again in a few seconds."; any other
// failure says what failed.
[[nodiscard]] std::expected<UpdateLockGuard, std::string> acquire_update_lock(const UpdateLockSettings& settings);

// True from just before the installer asks for its exclusive lock until the
// installation ends; read without a lock.
[[nodiscard]] std::atomic<bool>& update_in_progress();

// What a session start does first: "Kavlud is being updated" while this
// process installs an update, otherwise the shared guard, to be kept until
// the start ends.
[[nodiscard]] std::expected<UpdateLockGuard, std::string> begin_session_start(const UpdateLockSettings& settings);

}  // namespace kavlud::update
