#pragma once
// The viewer's input record: one keyboard, mouse, wheel or chord action in
// browser terms (KeyboardEvent key and code values, browser button numbers,
// positions as fractions 0..1 of the captured display, wheel movement in
// units of which 100 make one notch). It travels as JSON, an object or the
// nine values as an array, and is read with the strict reader.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavlud::json {
class Value;
}

namespace kavlud::input {

struct InputEvent {
  std::string type{};  // "mousemove", "mousedown", "mouseup", "wheel", "keydown", "keyup", "chord", or other
  std::optional<double> x{};
  std::optional<double> y{};
  std::optional<std::uint8_t> button{};  // 0 left, 1 middle, 2 right, 3 back, 4 forward
  std::optional<double> delta_x{};       // positive scrolls right
  std::optional<double> delta_y{};       // positive scrolls down
  std::optional<std::string> key{};      // the character produced, or a key name
  std::optional<std::string> code{};     // the physical key ("KeyA", "ShiftLeft")
  std::optional<std::vector<std::string>> codes{};  // a chord, in pressing order

  friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

// The largest input text read: the relay's payload limit.
inline constexpr std::size_t kMaxInputEventBytes = 4'194'304;

// The strict reader's hook (see common/json.hpp).
std::expected<void, std::string> read_json_value(const json::Value& value, InputEvent& out);

// Reads one InputEvent from JSON text; the error is the reader's text. A
// `type` outside the known set is not an error.
[[nodiscard]] std::expected<InputEvent, std::string> read_input_event(std::string_view text);

// Whether `text` reads as an InputEvent of type "keyup" or "mouseup" (exact,
// case-sensitive); false for text that does not read.
[[nodiscard]] bool is_key_up_or_mouse_up(std::string_view text);

// A JSON number of any form as a double; other values fail with the
// reader's invalid-type text naming `expected`.
std::expected<void, std::string> read_json_number(const json::Value& value, double& out,
                                                  std::string_view expected = "f64");

}  // namespace kavlud::input
