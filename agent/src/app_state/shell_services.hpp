#pragma once
// What the device's service operations need from parts of the shell that
// live elsewhere: the native language switch, the credential store and the
// sleep inhibitor of unattended access. The set-up installs the real ones;
// tests install recording fakes.

#include "config/config.hpp"

#include <expected>
#include <optional>
#include <string>

namespace kavlud::app_state {

class ShellServices {
 public:
  virtual ~ShellServices() = default;

  // Makes the configuration's language the native one; only when that
  // changes it, relabels menus and tray and sends "language-changed". Called
  // with the configuration locked; cannot fail.
  virtual void apply_language(const config::AppConfig& config) = 0;

  // The unattended-access password from the credential store (service
  // "kavlud", user "unattended-password"): the password, nothing when no
  // entry exists, or an error text when the store cannot be used.
  [[nodiscard]] virtual std::expected<std::optional<std::string>, std::string> load_unattended_password() = 0;

  // Holds the unattended-access sleep inhibitor ("Kavlud unattended access")
  // while `enabled`, releases it otherwise; acquiring twice keeps one.
  [[nodiscard]] virtual std::expected<void, std::string> set_unattended_sleep_inhibitor(bool enabled) = 0;
};

}  // namespace kavlud::app_state
