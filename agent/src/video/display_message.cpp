#include "video/display_message.hpp"

#include "common/json.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <limits>
#include <string_view>
#include <utility>

namespace kavlud::video {
namespace {

using json::Value;

// A display message is a few hundred bytes; the bound stops a hostile peer
// from making the reader build a huge tree.
constexpr std::size_t max_display_message_bytes = 65'536;

using Read = std::expected<void, std::string>;

// The u32 and i32 of the display records. "-0" counts as 0: the strict
// reader holds it as a number of its own.
Read read_u32(const Value& value, std::uint32_t& out) {
  if (const auto* n = std::get_if<std::uint64_t>(&value.data())) {
    if (*n > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(json::error_at(fmt::format("invalid value: integer `{}`, expected u32", *n),
                                            value.position()));
    }
    out = static_cast<std::uint32_t>(*n);
    return {};
  }
  if (const auto* n = std::get_if<std::int64_t>(&value.data())) {
    return std::unexpected(
        json::error_at(fmt::format("invalid value: integer `{}`, expected u32", *n), value.position()));
  }
  if (const auto* n = std::get_if<json::Number>(&value.data()); n != nullptr && n->integral && n->value == 0) {
    out = 0;
    return {};
  }
  return std::unexpected(json::invalid_type(value, "u32"));
}

Read read_i32(const Value& value, std::int32_t& out) {
  std::int64_t n = 0;
  if (const auto* u = std::get_if<std::uint64_t>(&value.data())) {
    if (*u > std::uint64_t{std::numeric_limits<std::int32_t>::max()}) {
      return std::unexpected(json::error_at(fmt::format("invalid value: integer `{}`, expected i32", *u),
                                            value.position()));
    }
    n = static_cast<std::int64_t>(*u);
  } else if (const auto* i = std::get_if<std::int64_t>(&value.data())) {
    n = *i;
  } else if (const auto* f = std::get_if<json::Number>(&value.data()); f != nullptr && f->integral && f->value == 0) {
    n = 0;
  } else {
    return std::unexpected(json::invalid_type(value, "i32"));
  }
  if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(
        json::error_at(fmt::format("invalid value: integer `{}`, expected i32", n), value.position()));
  }
  out = static_cast<std::int32_t>(n);
  return {};
}

template <auto Member>
Read u32_field(const Value& value, json::detail::record_of<Member>& record) {
  return read_u32(value, record.*Member);
}

template <auto Member>
Read i32_field(const Value& value, json::detail::record_of<Member>& record) {
  return read_i32(value, record.*Member);
}

Read read_optional_u32(const Value& value, DisplayList& list) {
  std::uint32_t floor = 0;
  KAVLUD_TRY(read_u32(value, floor));
  list.frame_sequence_floor = floor;
  return {};
}

using json::FieldKind;

constexpr std::array<json::Field<DisplayInfo>, 7> display_info_fields{{
    {"index", {}, FieldKind::required, &u32_field<&DisplayInfo::index>},
    {"width", {}, FieldKind::required, &u32_field<&DisplayInfo::width>},
    {"height", {}, FieldKind::required, &u32_field<&DisplayInfo::height>},
    {"origin_x", {}, FieldKind::required, &i32_field<&DisplayInfo::origin_x>},
    {"origin_y", {}, FieldKind::required, &i32_field<&DisplayInfo::origin_y>},
    json::field<&DisplayInfo::label>("label", FieldKind::required),
    json::field<&DisplayInfo::primary>("primary", FieldKind::required),
}};

Read read_displays(const Value& value, DisplayList& list) {
  const json::Array* array = value.as_array();
  if (array == nullptr) return std::unexpected(json::invalid_type(value, "a sequence"));
  list.displays.clear();
  list.displays.reserve(array->size());
  for (const Value& item : *array) {
    DisplayInfo info;
    KAVLUD_TRY(json::read_record(item, json::RecordSpec{"struct DisplayInfo"}, display_info_fields, info));
    list.displays.push_back(std::move(info));
  }
  return {};
}

// The fields after the tag, in this order in the array form; trailing
// optional fields may be left out.
constexpr std::array<json::Field<DisplayList>, 4> display_list_fields{{
    {"displays", {}, FieldKind::required, &read_displays},
    {"active", {}, FieldKind::required, &u32_field<&DisplayList::active>},
    json::field<&DisplayList::screen_locked>("screen_locked", FieldKind::defaulted),
    {"frame_sequence_floor", {}, FieldKind::optional_defaulted, &read_optional_u32},
}};

constexpr std::array<json::Field<SelectDisplay>, 1> select_display_fields{{
    {"index", {}, FieldKind::required, &u32_field<&SelectDisplay::index>},
}};

constexpr json::RecordSpec display_list_spec{"struct variant DisplayMessage::DisplayList"};
constexpr json::RecordSpec select_display_spec{"struct variant DisplayMessage::SelectDisplay"};
constexpr std::string_view message_name = "internally tagged enum DisplayMessage";

enum class Tag { display_list, select_display, request_list };

std::expected<Tag, std::string> read_tag(const Value& value) {
  const std::string* text = value.as_string();
  if (text == nullptr) return std::unexpected(json::invalid_type(value, "variant identifier"));
  if (*text == "display_list") return Tag::display_list;
  if (*text == "select_display") return Tag::select_display;
  if (*text == "request_list") return Tag::request_list;
  return std::unexpected(json::error_at(
      fmt::format("unknown variant `{}`, expected one of `display_list`, `select_display`, `request_list`", *text),
      value.position()));
}

// The variant's own fields from `fields`: the message object itself (its
// "type" is skipped as an unknown key) or the array of what follows the tag.
std::expected<DisplayMessage, std::string> read_variant(Tag tag, const Value& fields) {
  switch (tag) {
    case Tag::request_list:
      if (const json::Array* array = fields.as_array(); array != nullptr && !array->empty()) {
        return std::unexpected(json::invalid_length(array->size(), "struct variant DisplayMessage::RequestList", 0,
                                                    fields.position()));
      }
      return DisplayListRequest{};
    case Tag::select_display: {
      SelectDisplay select;
      KAVLUD_TRY(json::read_record(fields, select_display_spec, select_display_fields, select));
      return select;
    }
    case Tag::display_list: {
      DisplayList list;
      KAVLUD_TRY(json::read_record(fields, display_list_spec, display_list_fields, list));
      return list;
    }
  }
  return std::unexpected(json::invalid_type(fields, message_name));
}

std::expected<DisplayMessage, std::string> read_message(const Value& root) {
  if (const json::Object* object = root.as_object()) {
    const Value* tag_value = nullptr;
    for (const json::Member& member : *object) {
      if (member.key != "type") continue;
      if (tag_value != nullptr) return std::unexpected(json::duplicate_field("type", member.value.position()));
      tag_value = &member.value;
    }
    if (tag_value == nullptr) return std::unexpected(json::missing_field("type", root.position()));
    const Tag tag = KAVLUD_TRY(read_tag(*tag_value));
    return read_variant(tag, root);
  }
  if (const json::Array* array = root.as_array()) {
    if (array->empty()) return std::unexpected(json::invalid_length(0, message_name, 1, root.position()));
    const Tag tag = KAVLUD_TRY(read_tag(array->front()));
    const Value rest(json::Array(array->begin() + 1, array->end()), root.position());
    return read_variant(tag, rest);
  }
  return std::unexpected(json::invalid_type(root, message_name));
}

nlohmann::ordered_json display_info_json(const DisplayInfo& d) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["index"] = d.index;
  j["width"] = d.width;
  j["height"] = d.height;
  j["origin_x"] = d.origin_x;
  j["origin_y"] = d.origin_y;
  j["label"] = d.label;
  j["primary"] = d.primary;
  return j;
}

nlohmann::ordered_json message_json(const DisplayMessage& message) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (std::holds_alternative<DisplayListRequest>(message)) {
    j["type"] = "request_list";
  } else if (const auto* select = std::get_if<SelectDisplay>(&message)) {
    j["type"] = "select_display";
    j["index"] = select->index;
  } else {
    const auto& list = std::get<DisplayList>(message);
    j["type"] = "display_list";
    nlohmann::ordered_json displays = nlohmann::ordered_json::array();
    for (const DisplayInfo& d : list.displays) displays.push_back(display_info_json(d));
    j["displays"] = std::move(displays);
    j["active"] = list.active;
    j["screen_locked"] = list.screen_locked;
    if (list.frame_sequence_floor) j["frame_sequence_floor"] = *list.frame_sequence_floor;
  }
  return j;
}

}  // namespace

std::string display_label(std::uint32_t index) { return fmt::format("Display {}", std::uint64_t{index} + 1); }

std::expected<DisplayMessage, std::string> parse_display_message(std::span<const std::uint8_t> bytes) {
  const auto fail = [](std::string_view reason) {
    return std::unexpected(fmt::format("Invalid display message: {}", reason));
  };
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto root = json::parse(text, max_display_message_bytes);
  if (!root) return fail(root.error());
  auto message = read_message(*root);
  if (!message) return fail(message.error());
  return message;
}

std::expected<std::vector<std::uint8_t>, std::string> build_display_message(const DisplayMessage& message) {
  try {
    const std::string text = message_json(message).dump();
    return std::vector<std::uint8_t>(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("Could not serialize display: {}", e.what()));
  }
}

}  // namespace kavlud::video
