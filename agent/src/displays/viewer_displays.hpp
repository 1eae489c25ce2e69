#pragma once
// The viewer's memory of which host display the user chose last, per remote
// device: "viewer-displays.json" in the per-user directory. The next
// connection to that device asks for the same display from the start.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/user_files.hpp"

namespace kavlud::displays {

// Device ID (trimmed) to display index. Sorted, so the file's entries keep
// one order from save to save.
using ViewerDisplayMap = std::map<std::string, std::uint32_t>;

inline constexpr std::string_view viewer_displays_file_name = "viewer-displays.json";
// A store larger than this is not one this program wrote; it reads as empty.
inline constexpr std::size_t viewer_displays_max_bytes = 1024 * 1024;

// Reads {"by_target": {...}} (or its array form); unknown keys are ignored,
// a missing "by_target" is an empty map, a second one is an error.
[[nodiscard]] std::expected<ViewerDisplayMap, std::string> parse_viewer_displays(std::string_view text);
// Indented JSON with the single key "by_target", no final line break.
[[nodiscard]] std::string serialize_viewer_displays(const ViewerDisplayMap& by_target);

class ViewerDisplayPreferences {
 public:
  // `files` is the per-user directory (none: nothing is remembered).
  explicit ViewerDisplayPreferences(std::optional<UserFiles> files) : files_(std::move(files)) {}

  // The path of "viewer-displays.json", or none when the directory is unknown.
  [[nodiscard]] std::optional<std::filesystem::path> viewer_displays_path() const;
  // The whole map, read afresh; empty when the file is missing, unreadable or
  // invalid.
  [[nodiscard]] ViewerDisplayMap load_viewer_displays() const;
  // The index remembered for `target` (trimmed of white space); none for a
  // blank ID, without reading the file.
  [[nodiscard]] std::optional<std::uint32_t> lookup_viewer_display(std::string_view target) const;
  // Remembers `index` for `target` (trimmed), keeping every other device's
  // entry even when saves run at the same time. A blank ID or an unknown
  // directory writes nothing and succeeds. Fails with the failing call's text.
  [[nodiscard]] std::expected<void, std::string> save_viewer_displays(std::string_view target,
                                                                      std::uint32_t index) const;

 private:
  std::optional<UserFiles> files_;
};

}  // namespace kavlud::displays
