#pragma once
// The per-user configuration "config.json" in the agent's folder: the
// service address, language, the device's credentials and record, its name,
// pairing code, window position, unattended-password hash and the debug
// report switch. Loaded once at start; every change writes the whole record.

#include "common/user_files.hpp"
#include "records/records.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kavlud::config {

// The fields in the order the file writes them.
struct AppConfig {
  std::string api_url;
  std::string language = "en";
  std::optional<std::string> token;                           // written as null when absent
  std::optional<std::string> identity_private_key;            // left out when absent
  std::optional<std::string> pending_identity_private_key;    // left out when absent
  std::optional<records::Device> device;                      // written as null when absent
  std::optional<std::string> device_name;                     // written as null when absent
  std::optional<std::string> pairing_code;                    // left out when absent
  std::optional<std::string> pairing_code_expires_at;         // left out when absent
  std::optional<std::int32_t> window_x;                       // left out when absent
  std::optional<std::int32_t> window_y;                       // left out when absent
  std::optional<std::string> linux_unattended_password_hash;  // left out when absent
  bool debug_report_sharing_enabled = false;
  friend bool operator==(const AppConfig&, const AppConfig&) = default;
};

// The error of loading and saving; text() is what callers pass on.
struct ConfigError {
  enum class Kind : std::uint8_t { Io, Json };
  Kind kind = Kind::Io;
  std::string detail;  // the system's or the JSON reader's text
  // "failed to read config: <detail>" or "failed to parse config: <detail>".
  [[nodiscard]] std::string text() const;
};

inline constexpr std::string_view kConfigFileName = "config.json";
inline constexpr std::string_view kDevConfigFileName = "config.dev.json";
inline constexpr std::string_view kDebugReportsFileName = "debug-reports.json";
// Files beyond this size are refused before they are read.
inline constexpr std::size_t kMaxConfigBytes = std::size_t{4} << 20;

// The file's text: two-space indentation, keys in field order, no newline
// after the closing brace.
[[nodiscard]] std::string config_to_json(const AppConfig& config);
// Reads the file's text by the strict rules: unknown keys skipped, null for
// an optional field means absent, a repeated key, a missing api_url or a
// wrong type refuses the whole file. Errors are the reader's texts.
[[nodiscard]] std::expected<AppConfig, std::string> config_from_json(std::string_view text);

// api_url the profile's production address, language "en", nothing else.
// The platform profile must be stored.
[[nodiscard]] AppConfig default_config();

// Where the configuration lives: the agent's per-user folder, or none when
// the user has no configuration directory. Copyable; tests point it at a
// temporary folder.
class ConfigStore {
 public:
  explicit ConfigStore(std::optional<UserFiles> files) : files_(std::move(files)) {}
  // The folder of default_user_config_dir().
  [[nodiscard]] static ConfigStore from_environment();

  [[nodiscard]] const std::optional<UserFiles>& files() const { return files_; }
  // The folder itself, or none.
  [[nodiscard]] std::optional<std::filesystem::path> dir() const;
  // The diagnostics queue file, or none.
  [[nodiscard]] std::optional<std::filesystem::path> debug_reports_path() const;

  // "config.json" when it exists, otherwise "config.dev.json" when that
  // does; without either (or without a folder) default_config() in
  // `detected_language`. An unreadable or damaged file is an error.
  [[nodiscard]] std::expected<AppConfig, ConfigError> load(std::string_view detected_language) const;
  // load() with the language of the environment.
  [[nodiscard]] std::expected<AppConfig, ConfigError> load() const;

  // Replaces "config.json" as a whole (folder 0700, file 0600, through a
  // synced temporary file and a rename). Without a folder nothing is written
  // and the save succeeds; any failure to write is an Io error.
  [[nodiscard]] std::expected<void, ConfigError> save(const AppConfig& config) const;

 private:
  std::optional<UserFiles> files_;
};

// The process's store (from_environment), for the shell's start-up.
[[nodiscard]] std::expected<AppConfig, ConfigError> load_config();
[[nodiscard]] std::expected<void, ConfigError> save_config(const AppConfig& config);

}  // namespace kavlud::config
