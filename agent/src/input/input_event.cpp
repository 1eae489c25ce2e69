#include "input/input_event.hpp"

#include "common/json.hpp"

#include <fmt/format.h>

#include <array>
#include <variant>

namespace kavlud::input {

namespace {

using json::Field;
using json::FieldKind;

std::expected<void, std::string> read_button(const json::Value& value, std::uint8_t& out) {
  std::uint16_t wide = 0;
  if (const auto* n = std::get_if<std::uint64_t>(&value.data()); n != nullptr && *n > 255) {
    return std::unexpected(json::error_at(fmt::format("invalid value: integer `{}`, expected u8", *n), value.position()));
  }
  KAVLUD_TRY(json::read_json_value(value, wide));
  out = static_cast<std::uint8_t>(wide);
  return {};
}

template <std::optional<double> InputEvent::*Member>
std::expected<void, std::string> read_number_field(const json::Value& value, InputEvent& event) {
  double number = 0;
  KAVLUD_TRY(read_json_number(value, number));
  event.*Member = number;
  return {};
}

std::expected<void, std::string> read_button_field(const json::Value& value, InputEvent& event) {
  std::uint8_t button = 0;
  KAVLUD_TRY(read_button(value, button));
  event.button = button;
  return {};
}

constexpr json::RecordSpec kRecord{"struct InputEvent", json::ArrayForm::accepted};

// In member order: the array form lists the values in this order, all nine
// present (null for absent ones).
const std::array<Field<InputEvent>, 9> kFields{{
    json::field<&InputEvent::type>("type", FieldKind::required),
    {"x", {}, FieldKind::optional, &read_number_field<&InputEvent::x>},
    {"y", {}, FieldKind::optional, &read_number_field<&InputEvent::y>},
    {"button", {}, FieldKind::optional, &read_button_field},
    {"delta_x", {}, FieldKind::optional, &read_number_field<&InputEvent::delta_x>},
    {"delta_y", {}, FieldKind::optional, &read_number_field<&InputEvent::delta_y>},
    json::field<&InputEvent::key>("key", FieldKind::optional),
    json::field<&InputEvent::code>("code", FieldKind::optional),
    json::field<&InputEvent::codes>("codes", FieldKind::optional),
}};

}  // namespace

std::expected<void, std::string> read_json_number(const json::Value& value, double& out, std::string_view expected) {
  if (const auto* n = std::get_if<std::uint64_t>(&value.data())) {
    out = static_cast<double>(*n);
  } else if (const auto* i = std::get_if<std::int64_t>(&value.data())) {
    out = static_cast<double>(*i);
  } else if (const auto* f = std::get_if<json::Number>(&value.data())) {
    out = f->value;
  } else {
    return std::unexpected(json::invalid_type(value, expected));
  }
  return {};
}

std::expected<void, std::string> read_json_value(const json::Value& value, InputEvent& out) {
  return json::read_record(value, kRecord, kFields, out);
}

std::expected<InputEvent, std::string> read_input_event(std::string_view text) {
  return json::read_text<InputEvent>(text, kMaxInputEventBytes);
}

bool is_key_up_or_mouse_up(std::string_view text) {
  const std::expected<InputEvent, std::string> event = read_input_event(text);
  return event && (event->type == "keyup" || event->type == "mouseup");
}

}  // namespace kavlud::input
