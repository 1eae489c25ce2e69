#include "config/config.hpp"

#include "i18n/language.hpp"
#include "platform/platform_profile.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <array>
#include <limits>

namespace kavlud::config {
namespace {

using json::Field;
using json::FieldKind;

// Window positions are signed 32-bit; a position beyond that is no position
// this agent wrote.
std::expected<void, std::string> read_int32(const json::Value& value, std::optional<std::int32_t>& out) {
  std::int64_t wide = 0;
  KAVLUD_TRY(json::read_json_value(value, wide));
  if (wide < std::numeric_limits<std::int32_t>::min() || wide > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(json::error_at(
        fmt::format("invalid value: integer `{}`, expected a signed 32-bit integer", wide), value.position()));
  }
  out = static_cast<std::int32_t>(wide);
  return {};
}

std::expected<void, std::string> read_window_x(const json::Value& value, AppConfig& config) {
  return read_int32(value, config.window_x);
}
std::expected<void, std::string> read_window_y(const json::Value& value, AppConfig& config) {
  return read_int32(value, config.window_y);
}

constexpr std::array<json::Field<AppConfig>, 13> kFields = {
    json::field<&AppConfig::api_url>("api_url", json::FieldKind::required),
    json::field<&AppConfig::language>("language", json::FieldKind::defaulted),
    json::field<&AppConfig::token>("token", json::FieldKind::optional),
    json::field<&AppConfig::identity_private_key>("identity_private_key", json::FieldKind::optional),
    json::field<&AppConfig::pending_identity_private_key>("pending_identity_private_key", json::FieldKind::optional),
    json::field<&AppConfig::device>("device", json::FieldKind::optional),
    json::field<&AppConfig::device_name>("device_name", json::FieldKind::optional),
    json::field<&AppConfig::pairing_code>("pairing_code", json::FieldKind::optional),
    json::field<&AppConfig::pairing_code_expires_at>("pairing_code_expires_at", json::FieldKind::optional),
    json::Field<AppConfig>{"window_x", {}, json::FieldKind::optional, &read_window_x},
    json::Field<AppConfig>{"window_y", {}, json::FieldKind::optional, &read_window_y},
    json::field<&AppConfig::linux_unattended_password_hash>("linux_unattended_password_hash",
                                                            json::FieldKind::optional),
    json::field<&AppConfig::debug_report_sharing_enabled>("debug_report_sharing_enabled", json::FieldKind::defaulted),
};

// The configuration is a JSON object, never the array form of a record.
constexpr json::RecordSpec kSpec{"struct AppConfig", json::ArrayForm::refused};

template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

ConfigError io_error(std::string detail) { return ConfigError{ConfigError::Kind::Io, std::move(detail)}; }

bool metadata_readable(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

std::string ConfigError::text() const {
  return (kind == Kind::Io ? "failed to read config: " : "failed to parse config: ") + detail;
}

std::string config_to_json(const AppConfig& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["api_url"] = c.api_url;
  j["language"] = c.language;
  j["token"] = or_null(c.token);
  if (c.identity_private_key) j["identity_private_key"] = *c.identity_private_key;
  if (c.pending_identity_private_key) j["pending_identity_private_key"] = *c.pending_identity_private_key;
  j["device"] = c.device ? records::to_ordered_json(*c.device) : nlohmann::ordered_json(nullptr);
  j["device_name"] = or_null(c.device_name);
  if (c.pairing_code) j["pairing_code"] = *c.pairing_code;
  if (c.pairing_code_expires_at) j["pairing_code_expires_at"] = *c.pairing_code_expires_at;
  if (c.window_x) j["window_x"] = *c.window_x;
  if (c.window_y) j["window_y"] = *c.window_y;
  if (c.linux_unattended_password_hash) j["linux_unattended_password_hash"] = *c.linux_unattended_password_hash;
  j["debug_report_sharing_enabled"] = c.debug_report_sharing_enabled;
  return json::dump_indented(j);
}

std::expected<AppConfig, std::string> config_from_json(std::string_view text) {
  const json::Value value = KAVLUD_TRY(json::parse(text, kMaxConfigBytes));
  AppConfig config;
  KAVLUD_TRY(json::read_record(value, kSpec, kFields, config));
  return config;
}

AppConfig default_config() {
  AppConfig config;
  config.api_url = std::string(platform::platform_profile().api_base_url);
  return config;
}

ConfigStore ConfigStore::from_environment() { return ConfigStore(UserFiles::from_environment()); }

std::optional<std::filesystem::path> ConfigStore::dir() const {
  if (!files_) return std::nullopt;
  return files_->dir();
}

std::optional<std::filesystem::path> ConfigStore::debug_reports_path() const {
  if (!files_) return std::nullopt;
  return files_->path_of(kDebugReportsFileName);
}

std::expected<AppConfig, ConfigError> ConfigStore::load(std::string_view detected_language) const {
  AppConfig fresh = default_config();
  fresh.language = std::string(detected_language);
  if (!files_) return fresh;
  std::filesystem::path path = files_->path_of(kConfigFileName);
  if (!metadata_readable(path)) {
    path = files_->path_of(kDevConfigFileName);
    if (!metadata_readable(path)) return fresh;
  }
  std::expected<std::string, ReadError> text = read_file_bounded(path, kMaxConfigBytes);
  if (!text) return std::unexpected(io_error(text.error().message));
  std::expected<AppConfig, std::string> config = config_from_json(*text);
  if (!config) return std::unexpected(ConfigError{ConfigError::Kind::Json, std::move(config).error()});
  return std::move(*config);
}

std::expected<AppConfig, ConfigError> ConfigStore::load() const { return load(i18n::detect_system_language()); }

std::expected<void, ConfigError> ConfigStore::save(const AppConfig& config) const {
  if (!files_) return {};
  const std::string text = config_to_json(config);
  if (auto written = files_->write(kConfigFileName, text); !written) {
    return std::unexpected(io_error(std::move(written).error()));
  }
  return {};
}

std::expected<AppConfig, ConfigError> load_config() { return ConfigStore::from_environment().load(); }

std::expected<void, ConfigError> save_config(const AppConfig& config) {
  return ConfigStore::from_environment().save(config);
}

}  // namespace kavlud::config
