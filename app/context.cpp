#include "app/context.hpp"

#include "app/capabilities.hpp"
#include "app/images.hpp"
#include "common/version.hpp"
#include "eis/eis_session.hpp"

#include <charconv>
#include <stdexcept>

namespace kavlud::app {

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  std::uint32_t parts[3] = {};
  std::size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t end = i < 2 ? text.find('.', at) : text.size();
    if (end == std::string_view::npos || end == at) return std::nullopt;
    const std::string_view number = text.substr(at, end - at);
    if (number.size() > 1 && number.front() == '0') return std::nullopt;
    const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), parts[i]);
    if (ec != std::errc{} || ptr != number.data() + number.size()) return std::nullopt;
    at = end + 1;
  }
  return SemanticVersion{parts[0], parts[1], parts[2]};
}

std::string content_security_policy() {
  return "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; font-src 'self'; "
         "img-src 'self' data:; connect-src 'self' ipc: " +
         std::string(kConnectOrigins);
}

GeneratedContext build_generated_context(const shell::EmbeddedAssetTable& assets) {
  GeneratedContext context;
  context.product_name = "Kavlud";
  context.main_binary_name = "kavlud-agent";
  context.version = std::string(agent_version());
  context.identifier = "com.kavlud.agent.linux";

  shell::WindowOptions main;
  main.label = "main";
  main.page = "index.html";
  main.title = "Kavlud";
  main.size = {760, 440};
  main.min_size = shell::WindowSize{700, 420};
  main.centered = true;
  main.visible = false;  // the start-up and window rules show it
  main.resizable = true;
  main.decorated = true;
  main.always_on_top = false;
  // The page's own start-up look, drawn by the window until the page paints.
  shell::StartingScreen starting;
  starting.logo_asset = "/assets/logo.svg";
  starting.title = "Kavlud";
  starting.text = "Loading";
  starting.background = "#fcfbf7";
  starting.foreground = "#242d2c";
  starting.muted = "#737b75";
  main.starting = std::move(starting);
  context.windows.push_back(std::move(main));

  context.content_security_policy = content_security_policy();
  context.capabilities = {"default", "remote-view", "file-transfer"};

  const auto version = parse_semantic_version(agent_version());
  if (!version) throw std::logic_error("the package version is not a semantic version");
  context.package = PackageInfo{"Kavlud", *version, "Kavlud", "Kavlud desktop agent", "kavlud-agent"};

  context.allow_table = std::make_shared<const shell::AllowTable>(resolve_allow_table());
  context.default_window_icon = default_window_icon();
  context.assets = std::make_shared<const shell::AssetStore>(assets);
  return context;
}

pipewire_capture::PipeWireCaptureSettings program_capture_settings() {
  pipewire_capture::PipeWireCaptureSettings settings = pipewire_capture::default_pipewire_capture_settings();
  settings.portal.eis = eis::make_eis_connector();
  return settings;
}

}  // namespace kavlud::app
