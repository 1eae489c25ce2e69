#pragma once
// Which viewer session the native view shows, and which sessions' hosts
// report a locked screen. Each table has its own lock; any thread.

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace kavlud::remote_view {

class ViewerSessionTables {
 public:
  [[nodiscard]] std::optional<std::string> active() const;
  // Stores the active session; true when that is a change (none to an id,
  // another id, or an id to none). None empties the screen-locked table.
  bool set_active(std::optional<std::string> id);

  // The flag of `id`, or of the active session without one; false when
  // there is neither or no flag.
  [[nodiscard]] bool is_screen_locked(const std::optional<std::string>& id) const;
  // Stores the flag of `id`, or of the active session (nothing without
  // either). True when the stored flag changed (or was absent) and the
  // session is the active one.
  bool set_screen_locked(const std::optional<std::string>& id, bool locked);

 private:
  mutable std::mutex active_mutex_;
  std::optional<std::string> active_;
  mutable std::mutex locked_mutex_;
  std::map<std::string, bool> locked_;
};

}  // namespace kavlud::remote_view
