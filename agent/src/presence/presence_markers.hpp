#pragma once
// Presence markers: each running process of the program (hand-off starts
// apart) leaves a small file holding its process id, one per user and per
// kind of process, so that the update installation can tell whether a host
// worker of this user is running.
//
// The markers live in the user's private runtime folder ($XDG_RUNTIME_DIR,
// mode 0700), not in /tmp where any user could plant or replace them; they
// are opened without following symbolic links, never block on a FIFO and
// are read up to a small bound. Liveness is asked of the kernel (kill with
// signal 0), not of the kill program.

#include "platform/environment.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kavlud::presence {

enum class MarkerKind : std::uint8_t { gui, host_worker };

// "gui.pid" or "host-worker.pid".
[[nodiscard]] std::string_view marker_name(MarkerKind kind);

// "<dir>/kavlud-<name>-<uid>.pid", e.g. kavlud-gui.pid-1000.pid.
[[nodiscard]] std::filesystem::path marker_path(const std::filesystem::path& dir, MarkerKind kind,
                                                std::uint32_t uid);

// The real user id of the process.
[[nodiscard]] std::uint32_t current_uid();

// Whether KAVLUD_HOST_SESSION holds UTF-8 with something besides white
// space ("0" and "false" count).
[[nodiscard]] bool host_session_env_present(const platform::Environment& env);

// The process id a marker holds: decimal digits with surrounding white space
// and one optional "+", at most 4294967295; nothing otherwise.
[[nodiscard]] std::optional<std::uint32_t> parse_marker_pid(std::string_view text);

// The folder the markers of this user live in: $XDG_RUNTIME_DIR, else
// /run/user/<uid>. It must be a directory owned by the user that no one else
// may enter; otherwise the text says why it is not used.
[[nodiscard]] std::expected<std::filesystem::path, std::string> private_runtime_dir(const platform::Environment& env);

// Checks that `dir` is a directory (not a link) owned by `uid` with no access
// for group or others.
[[nodiscard]] std::expected<void, std::string> check_private_dir(const std::filesystem::path& dir,
                                                                 std::uint32_t uid);

class PresenceMarkers {
 public:
  // Markers in `dir` for the process with id `pid`; `env` decides the kind
  // of this process. `env` must outlive the object.
  PresenceMarkers(std::filesystem::path dir, const platform::Environment& env, std::uint32_t pid);

  // The markers of this process in its private runtime folder.
  [[nodiscard]] static std::expected<PresenceMarkers, std::string> for_this_process();

  [[nodiscard]] const std::filesystem::path& dir() const noexcept { return dir_; }

  // Writes this process's id into its marker, creating it with mode 0600.
  // Refuses a folder that is not private, a link, a FIFO or anything but a
  // regular file of this user at the marker path. Fails with "Could not
  // publish process presence at <path>: <cause>".
  [[nodiscard]] std::expected<void, std::string> publish() const;

  // Deletes this process's marker while it still holds this process's id.
  // Never fails.
  void remove() const;

  // Whether the marker of `kind` names a live process of this user. A marker
  // whose process has ended (or whose id now belongs to another user's
  // process) is deleted; one that does not parse, or is not a small regular
  // file of this user, counts as not alive and stays. Never fails.
  [[nodiscard]] bool alive(MarkerKind kind) const;

 private:
  [[nodiscard]] MarkerKind own_kind() const;

  std::filesystem::path dir_;
  const platform::Environment* env_;
  std::uint32_t pid_;
};

// The three operations the shell and the installer call, on this process's
// markers; a process without a usable runtime folder publishes nothing and
// sees no marker alive.
[[nodiscard]] std::expected<void, std::string> publish_presence_marker();
void remove_presence_marker();
[[nodiscard]] bool presence_marker_alive(bool host_worker);

}  // namespace kavlud::presence
