#include "remote_view/session_tables.hpp"

#include <utility>

namespace kavlud::remote_view {

std::optional<std::string> ViewerSessionTables::active() const {
  std::lock_guard lock(active_mutex_);
  return active_;
}

bool ViewerSessionTables::set_active(std::optional<std::string> id) {
  bool changed = false;
  const bool cleared = !id.has_value();
  {
    std::lock_guard lock(active_mutex_);
    changed = active_ != id;
    active_ = std::move(id);
  }
  if (cleared) {
    std::lock_guard lock(locked_mutex_);
    locked_.clear();
  }
  return changed;
}

bool ViewerSessionTables::is_screen_locked(const std::optional<std::string>& id) const {
  const std::optional<std::string> session = id ? id : active();
  if (!session) return false;
  std::lock_guard lock(locked_mutex_);
  const auto it = locked_.find(*session);
  return it != locked_.end() && it->second;
}

bool ViewerSessionTables::set_screen_locked(const std::optional<std::string>& id, bool locked) {
  const std::optional<std::string> current = active();
  const std::optional<std::string> session = id ? id : current;
  if (!session) return false;
  bool changed = false;
  {
    std::lock_guard lock(locked_mutex_);
    const auto [it, inserted] = locked_.try_emplace(*session, locked);
    changed = inserted || it->second != locked;
    it->second = locked;
  }
  return changed && current == session;
}

}  // namespace kavlud::remote_view
