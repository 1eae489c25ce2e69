#pragma once
// An event sink for tests that keeps every event in the order emitted,
// whether it went to every window or to one. Any thread may emit; the
// readers return copies taken under the lock.

#include "common/app_events.hpp"

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavlud::testing {

class RecordingEvents : public AppEvents {
 public:
  struct Emitted {
    std::optional<std::string> window;  // none: every window
    std::string name;
    nlohmann::json payload;
  };

  std::expected<void, std::string> emit_all(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    emitted_.push_back(Emitted{std::nullopt, std::string(event), payload});
    return {};
  }
  std::expected<void, std::string> emit_to(std::string_view window, std::string_view event,
                                           const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    emitted_.push_back(Emitted{std::string(window), std::string(event), payload});
    return {};
  }

  // The events sent to every window: name and payload, in order.
  [[nodiscard]] std::vector<std::pair<std::string, nlohmann::json>> events() const { return sent_to(std::nullopt); }
  // The events sent to the window labelled `window` alone.
  [[nodiscard]] std::vector<std::pair<std::string, nlohmann::json>> events_to(std::string_view window) const {
    return sent_to(std::string(window));
  }
  // The names of the events sent to every window, in order.
  [[nodiscard]] std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& [name, payload] : events()) out.push_back(std::move(name));
    return out;
  }
  // The payloads of the events named `name` sent to every window.
  [[nodiscard]] std::vector<nlohmann::json> named(std::string_view name) const {
    std::vector<nlohmann::json> out;
    for (auto& [event, payload] : events())
      if (event == name) out.push_back(std::move(payload));
    return out;
  }
  [[nodiscard]] std::size_t count(std::string_view name) const { return named(name).size(); }
  // How many events were emitted, to every window or to one.
  [[nodiscard]] std::size_t total() const {
    std::lock_guard lock(mutex_);
    return emitted_.size();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    emitted_.clear();
  }

 private:
  std::vector<std::pair<std::string, nlohmann::json>> sent_to(const std::optional<std::string>& window) const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, nlohmann::json>> out;
    for (const auto& e : emitted_)
      if (e.window == window) out.emplace_back(e.name, e.payload);
    return out;
  }

  mutable std::mutex mutex_;
  std::vector<Emitted> emitted_;
};

}  // namespace kavlud::testing
