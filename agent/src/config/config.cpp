#include "config/config.hpp"

#include "common/log.hpp"
#include "i18n/language.hpp"
#include "platform/platform_profile.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <ctime>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <system_error>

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

std::string utc_stamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                     parts.tm_hour, parts.tm_min, parts.tm_sec);
}

// Moves a damaged "config.json" out of the way, keeping it for the user.
// Called with the folder's lock held.
std::expected<void, std::string> set_aside(const std::filesystem::path& path, std::string_view why) {
  std::filesystem::path target = path.parent_path() / set_aside_name(utc_stamp());
  if (metadata_readable(target)) target += "-" + random_uuid_v4();
  if (::rename(path.c_str(), target.c_str()) != 0) {
    const int error = errno;
    return std::unexpected(fmt::format("rename {} -> {}: {}", path.string(), target.string(),
                                       std::error_code(error, std::system_category()).message()));
  }
  log_line("agent", fmt::format("damaged configuration moved to {} ({})", target.string(), why));
  return {};
}

bool is_damaged(const std::expected<std::string, ReadError>& current) {
  return !current && current.error().kind == ReadError::Kind::too_large;
}

}  // namespace

std::string ConfigError::text() const {
  switch (kind) {
    case Kind::Io:
      return "failed to read config: " + detail;
    case Kind::Json:
      return "failed to parse config: " + detail;
    case Kind::Write:
      break;
  }
  return "failed to write config: " + detail;
}

void copy_fields(const AppConfig& from, AppConfig& into, ConfigFields fields) {
  using F = ConfigField;
  if (fields.has(F::api_url)) into.api_url = from.api_url;
  if (fields.has(F::language)) into.language = from.language;
  if (fields.has(F::token)) into.token = from.token;
  if (fields.has(F::identity_private_key)) into.identity_private_key = from.identity_private_key;
  if (fields.has(F::pending_identity_private_key)) into.pending_identity_private_key = from.pending_identity_private_key;
  if (fields.has(F::device)) into.device = from.device;
  if (fields.has(F::device_name)) into.device_name = from.device_name;
  if (fields.has(F::pairing_code)) into.pairing_code = from.pairing_code;
  if (fields.has(F::pairing_code_expires_at)) into.pairing_code_expires_at = from.pairing_code_expires_at;
  if (fields.has(F::window_x)) into.window_x = from.window_x;
  if (fields.has(F::window_y)) into.window_y = from.window_y;
  if (fields.has(F::linux_unattended_password_hash)) {
    into.linux_unattended_password_hash = from.linux_unattended_password_hash;
  }
  if (fields.has(F::debug_report_sharing_enabled)) into.debug_report_sharing_enabled = from.debug_report_sharing_enabled;
}

std::string set_aside_name(std::string_view stamp) { return fmt::format("{}.damaged-{}", kConfigFileName, stamp); }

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
  const bool main_file = metadata_readable(path);
  if (!main_file) {
    path = files_->path_of(kDevConfigFileName);
    if (!metadata_readable(path)) return fresh;
  }
  std::expected<std::string, ReadError> text = read_file_bounded(path, kMaxConfigBytes);
  std::optional<ConfigError> failure;
  if (!text) {
    failure = text.error().kind == ReadError::Kind::too_large ? ConfigError{ConfigError::Kind::Json, text.error().message}
                                                              : io_error(text.error().message);
  } else {
    std::expected<AppConfig, std::string> config = config_from_json(*text);
    if (config) return std::move(*config);
    failure = ConfigError{ConfigError::Kind::Json, std::move(config).error()};
  }
  if (main_file && failure->kind == ConfigError::Kind::Json) {
    // Checked again under the lock: another process may have replaced the
    // file meanwhile. The update never writes; its error only ends it.
    (void)files_->update(kConfigFileName, kMaxConfigBytes,
                         [&](const std::expected<std::string, ReadError>& current)
                             -> std::expected<std::string, std::string> {
                           const bool damaged = is_damaged(current) || (current && !config_from_json(*current));
                           if (damaged) {
                             if (auto moved = set_aside(path, failure->text()); !moved) log_line("agent", moved.error());
                           }
                           return std::unexpected(std::string("checked"));
                         });
  }
  return std::unexpected(std::move(*failure));
}

std::expected<AppConfig, ConfigError> ConfigStore::load() const { return load(i18n::detect_system_language()); }

std::expected<void, ConfigError> ConfigStore::save(const AppConfig& config, ConfigFields changed) const {
  if (!files_) return {};
  const std::filesystem::path path = files_->path_of(kConfigFileName);
  auto updated = files_->update(
      kConfigFileName, kMaxConfigBytes,
      [&](const std::expected<std::string, ReadError>& current) -> std::expected<std::string, std::string> {
        AppConfig base = config;
        if (current) {
          if (auto parsed = config_from_json(*current)) {
            base = std::move(*parsed);
          } else {
            KAVLUD_TRY(set_aside(path, "failed to parse config: " + parsed.error()));
          }
        } else if (is_damaged(current)) {
          KAVLUD_TRY(set_aside(path, current.error().message));
        } else if (current.error().kind != ReadError::Kind::missing) {
          // Never replace a file this process cannot read.
          return std::unexpected(current.error().message);
        }
        copy_fields(config, base, changed);
        return config_to_json(base);
      });
  if (!updated) return std::unexpected(ConfigError{ConfigError::Kind::Write, std::move(updated).error()});
  return {};
}

std::expected<AppConfig, ConfigError> load_config() { return ConfigStore::from_environment().load(); }

std::expected<void, ConfigError> save_config(const AppConfig& config, ConfigFields changed) {
  return ConfigStore::from_environment().save(config, changed);
}

}  // namespace kavlud::config
