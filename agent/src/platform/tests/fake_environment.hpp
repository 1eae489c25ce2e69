#pragma once
// An environment held in a map, so that tests choose every variable the code
// under test reads and see every one it sets.

#include "platform/environment.hpp"

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kavlud::testing {

class FakeEnvironment final : public platform::Environment {
 public:
  FakeEnvironment() = default;
  FakeEnvironment(std::initializer_list<std::pair<const std::string, std::string>> vars) : vars_(vars) {}
  std::optional<std::string> get(std::string_view name) const override {
    const auto it = vars_.find(std::string(name));
    if (it == vars_.end()) return std::nullopt;
    return it->second;
  }
  void set(std::string_view name, std::string_view value) override { vars_[std::string(name)] = value; }
  std::map<std::string, std::string> vars_;
};

}  // namespace kavlud::testing
