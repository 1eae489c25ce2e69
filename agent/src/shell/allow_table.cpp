#include "shell/allow_table.hpp"

#include <algorithm>

namespace kavlud::shell {
namespace {

bool matches(const std::vector<std::string>& patterns, std::string_view label) {
  return !label.empty() && std::ranges::any_of(patterns, [&](const std::string& p) { return p == label; });
}

}  // namespace

void AllowTable::add(std::string_view command, Grant grant) {
  auto it = entries_.find(command);
  if (it == entries_.end()) it = entries_.emplace(std::string(command), std::vector<Grant>{}).first;
  it->second.push_back(std::move(grant));
}

bool AllowTable::allows(std::string_view command, const CallOrigin& origin) const {
  if (!origin.local) return false;
  const auto it = entries_.find(command);
  if (it == entries_.end()) return false;
  return std::ranges::any_of(it->second, [&](const Grant& grant) {
    return matches(grant.windows, origin.window) || matches(grant.webviews, origin.webview);
  });
}

const std::vector<Grant>& AllowTable::grants(std::string_view command) const {
  static const std::vector<Grant> none;
  const auto it = entries_.find(command);
  return it == entries_.end() ? none : it->second;
}

std::string acl_refusal(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::string command_not_found(std::string_view command) { return "Command " + std::string(command) + " not found"; }

}  // namespace kavlud::shell
