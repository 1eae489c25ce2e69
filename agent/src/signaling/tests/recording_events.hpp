#pragma once
// An event sink that keeps every event, for the signaling tests.

#include "common/app_events.hpp"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kavlud::signaling::testing {

class RecordingEvents : public AppEvents {
 public:
  std::expected<void, std::string> emit_all(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
    return {};
  }
  std::vector<std::pair<std::string, nlohmann::json>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<nlohmann::json> named(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& [event, payload] : events_)
      if (event == name) out.push_back(payload);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

}  // namespace kavlud::signaling::testing
