#pragma once
// The per-user configuration "config.json" in the agent's folder: the
// service address, language, the device's credentials and record, its name,
// pairing code, window position, unattended-password hash and the debug
// report switch. Loaded once at start. A save names the fields its caller
// changed and writes them into the file's current content under the folder's
// lock, so two processes (or a task and a fresh copy) that change different
// fields never undo each other.

#include "common/user_files.hpp"
#include "records/records.hpp"

#include <cstdint>
#include <expected>
#include <initializer_list>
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

// The fields of AppConfig, in their order.
enum class ConfigField : std::uint8_t {
  api_url,
  language,
  token,
  identity_private_key,
  pending_identity_private_key,
  device,
  device_name,
  pairing_code,
  pairing_code_expires_at,
  window_x,
  window_y,
  linux_unattended_password_hash,
  debug_report_sharing_enabled,
};

// A set of fields: what a save changed.
class ConfigFields {
 public:
  constexpr ConfigFields() = default;
  constexpr ConfigFields(std::initializer_list<ConfigField> fields) {
    for (ConfigField field : fields) bits_ |= bit(field);
  }
  [[nodiscard]] static constexpr ConfigFields all() {
    ConfigFields every;
    every.bits_ = (std::uint32_t{1} << (static_cast<unsigned>(ConfigField::debug_report_sharing_enabled) + 1)) - 1;
    return every;
  }
  [[nodiscard]] constexpr bool has(ConfigField field) const { return (bits_ & bit(field)) != 0; }
  [[nodiscard]] constexpr bool empty() const { return bits_ == 0; }
  constexpr ConfigFields operator|(ConfigFields other) const {
    ConfigFields both;
    both.bits_ = bits_ | other.bits_;
    return both;
  }
  friend constexpr bool operator==(ConfigFields, ConfigFields) = default;

 private:
  static constexpr std::uint32_t bit(ConfigField field) { return std::uint32_t{1} << static_cast<unsigned>(field); }
  std::uint32_t bits_ = 0;
};

// Copies `fields` of `from` into `into`; the other fields stay.
void copy_fields(const AppConfig& from, AppConfig& into, ConfigFields fields);

// The error of loading and saving; text() is what callers pass on.
struct ConfigError {
  enum class Kind : std::uint8_t { Io, Json, Write };
  Kind kind = Kind::Io;
  std::string detail;  // the system's or the JSON reader's text
  // "failed to read config: <detail>", "failed to parse config: <detail>"
  // or, for a save that could not write, "failed to write config: <detail>".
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
  // `detected_language`. An unreadable or damaged file is an error; a
  // damaged "config.json" is first moved aside (set_aside_name) with a log
  // line, so that no later save replaces what the user may still recover.
  [[nodiscard]] std::expected<AppConfig, ConfigError> load(std::string_view detected_language) const;
  // load() with the language of the environment.
  [[nodiscard]] std::expected<AppConfig, ConfigError> load() const;

  // Writes the `changed` fields of `config` into "config.json": under the
  // folder's lock it reads the file's current content, replaces those fields
  // and writes the result (folder 0700, file 0600, through a synced,
  // exclusively created temporary file and a rename); the other fields keep
  // what other writers stored. A missing file starts from
  // `config` itself; a damaged one is moved aside first, with a log line; one
  // that cannot be read fails the save and stays. Without a folder nothing is
  // written and the save succeeds. Failures are Write errors.
  [[nodiscard]] std::expected<void, ConfigError> save(const AppConfig& config, ConfigFields changed) const;

 private:
  std::optional<UserFiles> files_;
};

// The process's store (from_environment), for the shell's start-up.
[[nodiscard]] std::expected<AppConfig, ConfigError> load_config();
[[nodiscard]] std::expected<void, ConfigError> save_config(const AppConfig& config, ConfigFields changed);

// The name a damaged "config.json" is moved to: "config.json.damaged-" and
// the UTC time `stamp` as YYYYMMDDTHHMMSSZ.
[[nodiscard]] std::string set_aside_name(std::string_view stamp);

}  // namespace kavlud::config
