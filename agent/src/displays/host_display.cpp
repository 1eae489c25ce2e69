#include "displays/host_display.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/log.hpp"
#include "kavlud/core/result.hpp"

namespace kavlud::displays {

std::expected<void, std::string> read_json_value(const json::Value& value, HostDisplayStore& out) {
  static constexpr std::array<json::Field<HostDisplayStore>, 2> fields = {
      json::field<&HostDisplayStore::active>("active", json::FieldKind::required),
      json::field<&HostDisplayStore::macos_order>("macos_order", json::FieldKind::defaulted),
  };
  return json::read_record(value, json::RecordSpec{"struct HostDisplayStore"}, fields, out);
}

namespace {

std::expected<std::vector<x11_capture::X11Display>, std::string> list_on(const std::string& display_name) {
  x11_capture::XcbConnection connection = KAVLUD_TRY(x11_capture::XcbConnection::connect(display_name));
  return x11_capture::list_x11_displays(connection);
}

}  // namespace

std::expected<HostDisplayStore, std::string> parse_host_display_store(std::string_view text) {
  return json::read_text<HostDisplayStore>(text, host_display_store_max_bytes);
}

std::string serialize_host_display_store(const HostDisplayStore& store) {
  nlohmann::ordered_json out;
  out["active"] = store.active;
  out["macos_order"] = store.macos_order;
  return json::dump_indented(out);
}

std::expected<std::vector<x11_capture::X11Display>, std::string> X11DisplaySource::list_displays() {
  return list_on(display_name_);
}

std::expected<std::vector<x11_capture::MonitorGeometry>, std::string> X11DisplaySource::active_monitors() {
  x11_capture::XcbConnection connection = KAVLUD_TRY(x11_capture::XcbConnection::connect(display_name_));
  return x11_capture::randr_active_monitors(connection, connection.screen(connection.default_screen_number())->root);
}

std::expected<std::unique_ptr<video::ScreenCapturer>, std::string> X11DisplaySource::open_capturer(
    const x11_capture::X11Display& display) {
  std::unique_ptr<x11_capture::X11ShmGrabber> grabber =
      KAVLUD_TRY(x11_capture::X11ShmGrabber::create(display_name_, display));
  return std::unique_ptr<video::ScreenCapturer>(std::move(grabber));
}

std::vector<video::DisplayInfo> HostDisplays::list_capture_displays() const {
  if (wayland_list_) return wayland_list_();
  auto displays = source_.list_displays();
  if (!displays) return {};  // the listing's error is of no use to the viewer
  // One monitor query per listing: origins may have moved since the last one.
  const auto monitors = source_.active_monitors();
  std::vector<video::DisplayInfo> result;
  result.reserve(displays->size());
  for (std::size_t i = 0; i < displays->size(); ++i) {
    result.push_back(describe(static_cast<std::uint32_t>(i), (*displays)[i], monitors));
  }
  return result;
}

video::DisplayInfo HostDisplays::describe_x11_display(std::uint32_t position,
                                                      const x11_capture::X11Display& display) const {
  return describe(position, display, source_.active_monitors());
}

video::DisplayInfo HostDisplays::describe(
    std::uint32_t position, const x11_capture::X11Display& display,
    const std::expected<std::vector<x11_capture::MonitorGeometry>, std::string>& monitors) const {
  video::DisplayInfo info;
  info.index = position;
  info.width = display.width;
  info.height = display.height;
  info.label = video::display_label(position);
  info.primary = position == 0;
  if (monitors && position < monitors->size()) {
    const x11_capture::MonitorGeometry& monitor = (*monitors)[position];
    info.origin_x = monitor.x;
    info.origin_y = monitor.y;
    // Some servers flag no monitor as primary; the first then stands in.
    info.primary = monitor.primary || position == 0;
  }
  return info;
}

std::expected<std::unique_ptr<video::ScreenCapturer>, std::string> HostDisplays::open_display_capturer(
    std::uint32_t index) const {
  auto displays = source_.list_displays();
  if (!displays) return std::unexpected("Could not list displays: " + displays.error());
  if (index >= displays->size()) return std::unexpected(std::string("Display not found"));
  auto capturer = source_.open_capturer((*displays)[index]);
  if (!capturer) return std::unexpected("Could not open screen capture: " + capturer.error());
  return std::move(*capturer);
}

std::expected<void, std::string> HostDisplays::select_capture_display(std::uint32_t index) const {
  const std::vector<video::DisplayInfo> displays = list_capture_displays();
  if (displays.empty()) return std::unexpected(std::string("No displays available"));
  bool listed = false;
  for (const video::DisplayInfo& display : displays) listed = listed || display.index == index;
  if (!listed) return std::unexpected(std::string("Invalid display index"));

  selection_.set(index);

  if (!files_) return {};
  // Read, change and write under the folder's lock, so a concurrent store
  // update cannot drop "macos_order" or this choice.
  auto saved = files_->update(
      host_display_file_name, host_display_store_max_bytes,
      [index](const std::expected<std::string, ReadError>& current) -> std::expected<std::string, std::string> {
        HostDisplayStore store;
        if (current) {
          if (auto parsed = parse_host_display_store(*current)) store = std::move(*parsed);
        }
        store.active = index;
        return serialize_host_display_store(store);
      });
  if (!saved) log_line("capture", "could not save the selected display: " + saved.error());
  return {};
}

void HostDisplays::restore_selected_display() const {
  const std::vector<video::DisplayInfo> displays = list_capture_displays();
  const std::optional<HostDisplayStore> store = load_host_display_store();
  std::uint32_t index = 0;
  if (store) {
    for (const video::DisplayInfo& display : displays) {
      if (display.index == store->active) index = store->active;
    }
  }
  selection_.set(index);
}

CaptureArea HostDisplays::capture_area_for_display(std::uint32_t width, std::uint32_t height) const {
  const std::uint32_t selected = selection_.get();
  CaptureArea area{width, height, 0, 0};
  for (const video::DisplayInfo& display : list_capture_displays()) {
    if (display.index == selected) {
      area.origin_x = display.origin_x;
      area.origin_y = display.origin_y;
      break;
    }
  }
  return area;
}

void HostDisplays::update_capture_area_for_display(
    std::uint32_t width, std::uint32_t height, const std::function<void(const CaptureArea&)>& set_capture_area) const {
  set_capture_area(capture_area_for_display(width, height));
}

std::optional<std::filesystem::path> HostDisplays::host_display_store_path() const {
  if (!files_) return std::nullopt;
  return files_->path_of(host_display_file_name);
}

std::optional<HostDisplayStore> HostDisplays::load_host_display_store() const {
  if (!files_) return std::nullopt;
  auto text = files_->read(host_display_file_name, host_display_store_max_bytes);
  if (!text) return std::nullopt;
  auto store = parse_host_display_store(*text);
  if (!store) return std::nullopt;
  return std::move(*store);
}

}  // namespace kavlud::displays
