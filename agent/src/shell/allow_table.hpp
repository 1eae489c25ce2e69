#pragma once
// The per-window allow table that the shell checks on every script call
// before anything else looks at it: one entry per command key (a program
// command such as "get_app_state", or one of the shell's own operations such
// as "window|show"), each a list of grants. A call is allowed when one grant
// admits its context (only pages served from the embedded assets are ever
// admitted) and either its window's label or its web view's label. Built
// once with the start-up context and read-only afterwards, so any thread may
// read it without a lock.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kavlud::shell {

// Who may call one command key.
struct Grant {
  // Label patterns; this program's patterns are plain labels, matched whole.
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
};

// The caller of one script call, as the shell knows it.
struct CallOrigin {
  std::string_view window;
  std::string_view webview;
  // Whether the calling page was served from the program's own assets.
  bool local = false;
};

class AllowTable {
 public:
  // Appends a grant to the entry of `command`.
  void add(std::string_view command, Grant grant);

  // Whether some grant of `command` admits `origin`. Unknown keys, and pages
  // not served from the embedded assets, are never admitted.
  [[nodiscard]] bool allows(std::string_view command, const CallOrigin& origin) const;

  // Number of command keys, and the grants of one key (empty when absent).
  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  [[nodiscard]] const std::vector<Grant>& grants(std::string_view command) const;
  [[nodiscard]] const std::map<std::string, std::vector<Grant>, std::less<>>& entries() const { return entries_; }

 private:
  std::map<std::string, std::vector<Grant>, std::less<>> entries_;
};

// "Command {name} not allowed by ACL", with the name as sent.
[[nodiscard]] std::string acl_refusal(std::string_view command);
// "Command {name} not found": allowed, but nobody serves it.
[[nodiscard]] std::string command_not_found(std::string_view command);

}  // namespace kavlud::shell
