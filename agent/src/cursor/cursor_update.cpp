#include "cursor/cursor_update.hpp"

#include "common/json.hpp"
#include "input/input_event.hpp"

#include <array>

namespace kavlud::cursor {

namespace {

struct NameRow {
  std::string_view css;
  std::array<std::string_view, 3> x_names;  // empty entries unused
};

constexpr NameRow kNames[] = {
    {"default", {"arrow", "default", "left_ptr"}},
    {"text", {"text", "xterm", "ibeam"}},
    {"text", {"x-cursor", "", ""}},
    {"pointer", {"hand1", "hand2", "pointing_hand"}},
    {"grab", {"grab", "hand", "openhand"}},
    {"grabbing", {"grabbing", "closedhand", ""}},
    {"move", {"move", "fleur", "all-scroll"}},
    {"wait", {"wait", "watch", "clock"}},
    {"progress", {"progress", "half-busy", ""}},
    {"crosshair", {"crosshair", "cross", "tcross"}},
    {"cell", {"cell", "plus", ""}},
    {"copy", {"copy", "dnd-copy", ""}},
    {"alias", {"alias", "dnd-link", ""}},
    {"none", {"none", "blank", "pirate"}},
    {"not-allowed", {"not-allowed", "forbidden", "cancel"}},
    {"n-resize", {"n-resize", "top_side", "sb_up_arrow"}},
    {"s-resize", {"s-resize", "bottom_side", ""}},
    {"w-resize", {"w-resize", "left_side", ""}},
    {"e-resize", {"e-resize", "right_side", ""}},
    {"ew-resize", {"ew-resize", "h_double_arrow", "sb_h_double_arrow"}},
    {"ns-resize", {"ns-resize", "v_double_arrow", "sb_v_double_arrow"}},
    {"nw-resize", {"nw-resize", "top_left_corner", ""}},
    {"ne-resize", {"ne-resize", "top_right_corner", ""}},
    {"sw-resize", {"sw-resize", "bottom_left_corner", ""}},
    {"se-resize", {"se-resize", "bottom_right_corner", ""}},
    {"nesw-resize", {"nesw-resize", "fd_double_arrow", ""}},
    {"nwse-resize", {"nwse-resize", "bd_double_arrow", ""}},
};

// What the reader fills; `visible` defaults to true.
struct CursorRecord {
  double x = 0;
  double y = 0;
  std::string kind;
  bool visible = true;
};

template <double CursorRecord::*Member>
std::expected<void, std::string> read_coordinate(const json::Value& value, CursorRecord& record) {
  return input::read_json_number(value, record.*Member);
}

const std::array<json::Field<CursorRecord>, 4> kFields{{
    {"x", {}, json::FieldKind::required, &read_coordinate<&CursorRecord::x>},
    {"y", {}, json::FieldKind::required, &read_coordinate<&CursorRecord::y>},
    json::field<&CursorRecord::kind>("kind", json::FieldKind::required),
    json::field<&CursorRecord::visible>("visible", json::FieldKind::optional_defaulted),
}};

constexpr json::RecordSpec kRecord{"struct CursorUpdate", json::ArrayForm::accepted};

// A cursor update is small; anything near a relay payload is not one.
constexpr std::size_t kMaxCursorBytes = 64 * 1024;

}  // namespace

std::string_view css_cursor_name(std::string_view x_cursor_name) {
  if (x_cursor_name.empty()) return "default";
  for (const NameRow& row : kNames) {
    for (const std::string_view name : row.x_names) {
      if (name == x_cursor_name) return row.css;
    }
  }
  return "default";
}

std::string_view known_css_cursor_name(std::string_view kind) {
  for (const NameRow& row : kNames) {
    if (row.css == kind) return row.css;
  }
  return "default";
}

std::expected<host_session::CursorUpdate, std::string> decode_cursor_update(std::span<const std::uint8_t> payload) {
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  std::expected<json::Value, std::string> value = json::parse(text, kMaxCursorBytes);
  if (!value) return std::unexpected("cursor json decode: " + value.error());
  CursorRecord record;
  if (auto read = json::read_record(*value, kRecord, kFields, record); !read) {
    return std::unexpected("cursor json decode: " + read.error());
  }
  return host_session::CursorUpdate{record.x, record.y, std::string(known_css_cursor_name(record.kind)), record.visible};
}

nlohmann::json cursor_update_to_value(const host_session::CursorUpdate& update) {
  nlohmann::json value;
  value["kind"] = update.kind;
  value["visible"] = update.visible;
  value["x"] = update.x;
  value["y"] = update.y;
  return value;
}

std::optional<nlohmann::json> take_cursor_update(std::span<const std::uint8_t> payload) {
  std::expected<host_session::CursorUpdate, std::string> update = decode_cursor_update(payload);
  if (!update) return std::nullopt;
  return cursor_update_to_value(*update);
}

void RemoteCursorState::set(const host_session::CursorUpdate& update) {
  std::lock_guard lock(mutex_);
  if (cursor_ == update) return;
  cursor_ = update;
  ++generation_;
}

void RemoteCursorState::clear() {
  std::lock_guard lock(mutex_);
  cursor_.reset();
  ++generation_;
}

RemoteCursorState::Snapshot RemoteCursorState::snapshot() const {
  std::lock_guard lock(mutex_);
  return Snapshot{cursor_, generation_};
}

RemoteCursorState& remote_cursor_state() {
  static RemoteCursorState state;
  return state;
}

std::optional<nlohmann::json> record_cursor_update(RemoteCursorState& state, std::span<const std::uint8_t> payload) {
  std::expected<host_session::CursorUpdate, std::string> update = decode_cursor_update(payload);
  if (!update) return std::nullopt;
  state.set(*update);
  return cursor_update_to_value(*update);
}

}  // namespace kavlud::cursor
