#pragma once
// The fixed translations from browser key codes and buttons to what the
// injectors send: Linux input event codes (libei and the portal on
// Wayland), X keysyms and keycodes (X11), the modifier bits the injector
// keeps, the keys that are always sent as keys, and the rules that decide
// when a key press is typed as a character instead. Pure functions; matching
// is exact and case-sensitive unless a map says otherwise.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

namespace kavlud::input {

// The modifier bits of the injector's mask.
inline constexpr std::uint8_t kModifierShift = 1;
inline constexpr std::uint8_t kModifierControl = 2;
inline constexpr std::uint8_t kModifierAlt = 4;
inline constexpr std::uint8_t kModifierMeta = 8;

// The Linux input event key code (KEY_*) of a code value, or none.
[[nodiscard]] std::optional<std::uint16_t> code_to_evdev(std::string_view code);

// The modifier bit of a code value, or none.
[[nodiscard]] std::optional<std::uint8_t> code_to_modifier_bit(std::string_view code);

// Keys that are always sent as keys, never typed as their character.
[[nodiscard]] bool is_special_key(std::string_view code);

// An X11 key: a keysym, pressed through the keysym's keycode, or an X
// keycode itself (letters and digits, by their position).
struct X11Keysym {
  std::uint32_t keysym = 0;
  friend bool operator==(const X11Keysym&, const X11Keysym&) = default;
};
struct X11Keycode {
  std::uint8_t keycode = 0;
  friend bool operator==(const X11Keycode&, const X11Keycode&) = default;
};
using X11Key = std::variant<X11Keysym, X11Keycode>;

// The X11 key of a code value, or none. Right-hand modifiers give the
// left-hand keysym.
[[nodiscard]] std::optional<X11Key> code_to_x11_key(std::string_view code);

// Browser buttons 0..4; none above 4.
[[nodiscard]] std::optional<std::uint16_t> browser_button_to_evdev(std::uint8_t button);
[[nodiscard]] std::optional<std::uint8_t> browser_button_to_x11(std::uint8_t button);

inline constexpr std::uint16_t kEvdevButtonLeft = 272;
inline constexpr std::uint16_t kEvdevButtonRight = 273;
inline constexpr std::uint16_t kEvdevButtonMiddle = 274;
inline constexpr std::uint16_t kEvdevButtonSide = 275;
inline constexpr std::uint16_t kEvdevButtonExtra = 276;

// Whether `key` is exactly one Unicode scalar value outside U+0000..U+001F
// and U+007F..U+009F; the value when it is.
[[nodiscard]] std::optional<char32_t> printable_character(std::string_view key);
[[nodiscard]] inline bool is_printable_key(std::string_view key) { return printable_character(key).has_value(); }

// The X keysym of a character, as libxkbcommon's xkb_utf32_to_keysym gives it.
[[nodiscard]] std::uint32_t character_to_keysym(char32_t character);

}  // namespace kavlud::input
