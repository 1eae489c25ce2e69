#include "displays/viewer_displays.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "kavlud/core/result.hpp"
#include "platform/text.hpp"

namespace kavlud::displays {
namespace {

struct ViewerDisplayStore {
  ViewerDisplayMap by_target;
};

// A device ID given twice keeps its last index, as a map read does.
std::expected<void, std::string> read_by_target(const json::Value& value, ViewerDisplayStore& store) {
  const json::Object* object = value.as_object();
  if (object == nullptr) return std::unexpected(json::invalid_type(value, "a map"));
  ViewerDisplayMap map;
  for (const json::Member& member : *object) {
    std::uint32_t index = 0;
    KAVLUD_TRY(json::read_json_value(member.value, index));
    map[member.key] = index;
  }
  store.by_target = std::move(map);
  return {};
}

std::expected<void, std::string> read_store(const json::Value& value, ViewerDisplayStore& out) {
  static constexpr std::array<json::Field<ViewerDisplayStore>, 1> fields = {
      json::Field<ViewerDisplayStore>{"by_target", {}, json::FieldKind::defaulted, &read_by_target},
  };
  return json::read_record(value, json::RecordSpec{"struct ViewerDisplayStore"}, fields, out);
}

}  // namespace

std::expected<ViewerDisplayMap, std::string> parse_viewer_displays(std::string_view text) {
  json::Value value = KAVLUD_TRY(json::parse(text, viewer_displays_max_bytes));
  ViewerDisplayStore store;
  KAVLUD_TRY(read_store(value, store));
  return std::move(store.by_target);
}

std::string serialize_viewer_displays(const ViewerDisplayMap& by_target) {
  nlohmann::ordered_json entries = nlohmann::ordered_json::object();
  for (const auto& [target, index] : by_target) entries[target] = index;
  nlohmann::ordered_json out;
  out["by_target"] = std::move(entries);
  return json::dump_indented(out);
}

std::optional<std::filesystem::path> ViewerDisplayPreferences::viewer_displays_path() const {
  if (!files_) return std::nullopt;
  return files_->path_of(viewer_displays_file_name);
}

ViewerDisplayMap ViewerDisplayPreferences::load_viewer_displays() const {
  if (!files_) return {};
  auto text = files_->read(viewer_displays_file_name, viewer_displays_max_bytes);
  if (!text) return {};
  auto map = parse_viewer_displays(*text);
  if (!map) return {};
  return std::move(*map);
}

std::optional<std::uint32_t> ViewerDisplayPreferences::lookup_viewer_display(std::string_view target) const {
  const std::string_view id = platform::trim_white_space(target);
  if (id.empty()) return std::nullopt;
  const ViewerDisplayMap map = load_viewer_displays();
  const auto found = map.find(std::string(id));
  if (found == map.end()) return std::nullopt;
  return found->second;
}

std::expected<void, std::string> ViewerDisplayPreferences::save_viewer_displays(std::string_view target,
                                                                                std::uint32_t index) const {
  const std::string id(platform::trim_white_space(target));
  if (id.empty() || !files_) return {};
  // The whole read-change-write runs under the folder's lock: two saves at
  // once both land instead of the later one dropping the earlier entry.
  return files_->update(
      viewer_displays_file_name, viewer_displays_max_bytes,
      [&](const std::expected<std::string, ReadError>& current) -> std::expected<std::string, std::string> {
        ViewerDisplayMap map;
        if (current) {
          if (auto parsed = parse_viewer_displays(*current)) map = std::move(*parsed);
        }
        map[id] = index;
        return serialize_viewer_displays(map);
      });
}

}  // namespace kavlud::displays
