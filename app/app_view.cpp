#include "app/app_view.hpp"

#include "app_state/shell_services.hpp"

namespace kavlud::app {
namespace {

class NoEntryServices final : public app_state::ShellServices {
 public:
  void apply_language(const config::AppConfig&) override {}
  std::expected<std::optional<std::string>, std::string> load_unattended_password() override { return std::nullopt; }
  std::expected<void, std::string> set_unattended_sleep_inhibitor(bool) override { return {}; }
};

}  // namespace

app_state::AppView build_start_view(const config::AppConfig& config, bool online,
                                    std::optional<std::string> connection_error) {
  NoEntryServices services;
  return app_state::build_app_view(config, online, std::move(connection_error), services);
}

nlohmann::ordered_json build_app_view(const config::AppConfig& config, bool online,
                                      std::optional<std::string> connection_error) {
  return app_state::app_view_to_json(build_start_view(config, online, std::move(connection_error)));
}

}  // namespace kavlud::app
