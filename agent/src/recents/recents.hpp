#pragma once
// The computers this viewer connected to, newest first, at most 16:
// "recent-connections.json" in the agent's folder, with one JPEG thumbnail
// per computer in "recent-thumbnails" beside it. Every operation reads the
// list, changes it and writes it back (atomically, under the folder's lock)
// and answers the list as the page shows it.
//
// A stored thumbnail name is only used when it is exactly the entry's nine
// digits and ".jpg"; any other text is replaced by that name, so nothing in
// the file can point outside the thumbnail folder.

#include "common/json.hpp"
#include "common/user_files.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavlud::recents {

inline constexpr std::string_view kListFileName = "recent-connections.json";
inline constexpr std::string_view kThumbnailDirName = "recent-thumbnails";
inline constexpr std::size_t kMaxEntries = 16;
inline constexpr std::size_t kMaxListBytes = std::size_t{4} << 20;
inline constexpr std::size_t kMaxThumbnailBytes = std::size_t{16} << 20;

struct RecentConnection {
  std::string kavlud_id;
  std::string last_connected_at;
  std::optional<std::string> device_id;
  std::optional<std::string> hostname;
  std::optional<std::string> custom_name;
  std::optional<std::string> thumbnail_file;
  friend bool operator==(const RecentConnection&, const RecentConnection&) = default;
};

// One entry of the stored list; the optional keys may be absent or null.
std::expected<void, std::string> read_json_value(const json::Value& value, RecentConnection& out);

// RFC 3339 in UTC with "+00:00" and fractional seconds only when not zero
// (3, 6 or 9 digits, as many as needed).
[[nodiscard]] std::string format_connected_at(std::chrono::system_clock::time_point time);

// The stored text: {"items": [...]} indented, keys kavlud_id, device_id,
// hostname, custom_name, last_connected_at, thumbnail_file (absent ones left
// out).
[[nodiscard]] std::string list_to_json(const std::vector<RecentConnection>& list);
// The list of a stored text: no `items` is no entries, unknown keys are
// skipped; an entry without kavlud_id or last_connected_at (named in that
// order), a key given twice or a value of a wrong type refuses the whole
// text.
[[nodiscard]] std::expected<std::vector<RecentConnection>, std::string> list_from_json(std::string_view text);

// The store in the agent's folder; without one nothing is kept.
class RecentStore {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  explicit RecentStore(std::optional<UserFiles> files, Clock clock = [] { return std::chrono::system_clock::now(); })
      : files_(std::move(files)), clock_(std::move(clock)) {}

  // The list; empty when there is no folder or file, or it does not read.
  [[nodiscard]] std::vector<RecentConnection> read() const;
  // The views the commands answer: kavludId, deviceId, hostname, customName,
  // lastConnectedAt, thumbnailDataUrl (null when absent or unreadable).
  [[nodiscard]] nlohmann::ordered_json views() const;

  // record_recent_connection: to the front, keeping the custom name and,
  // without a new JPEG, the thumbnail; beyond 16 the oldest go, with their
  // thumbnails.
  [[nodiscard]] std::expected<nlohmann::ordered_json, std::string> record(
      std::string_view kavlud_id, const std::optional<std::string>& device_id,
      const std::optional<std::string>& hostname, const std::optional<std::vector<std::uint8_t>>& thumbnail) const;
  // remove_recent_connection.
  [[nodiscard]] std::expected<nlohmann::ordered_json, std::string> remove(std::string_view kavlud_id) const;
  // rename_recent_connection: a blank name clears it; "Connection not found".
  [[nodiscard]] std::expected<nlohmann::ordered_json, std::string> rename(std::string_view kavlud_id,
                                                                          std::string_view name) const;

 private:
  using Change = std::function<std::expected<void, std::string>(std::vector<RecentConnection>&)>;
  [[nodiscard]] std::expected<void, std::string> update(const Change& change) const;
  [[nodiscard]] std::optional<std::filesystem::path> thumbnail_dir() const;

  std::optional<UserFiles> files_;
  Clock clock_;
};

}  // namespace kavlud::recents
