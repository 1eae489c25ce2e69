#include "platform/environment.hpp"

#include <cstdlib>

namespace kavlud::platform {
namespace {

std::mutex& environment_mutex() {
  static std::mutex mutex;
  return mutex;
}

class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override {
    const std::string key(name);
    const std::lock_guard lock(environment_mutex());
    const char* value = std::getenv(key.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }

  void set(std::string_view name, std::string_view value) override {
    const std::string key(name);
    const std::string text(value);
    const std::lock_guard lock(environment_mutex());
    ::setenv(key.c_str(), text.c_str(), 1);
  }
};

}  // namespace

Environment& process_environment() {
  static ProcessEnvironment environment;
  return environment;
}

std::unique_lock<std::mutex> lock_process_environment() {
  return std::unique_lock(environment_mutex());
}

}  // namespace kavlud::platform
