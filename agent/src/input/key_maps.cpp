#include "input/key_maps.hpp"

#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon.h>

#include <array>
#include <charconv>
#include <string_view>

namespace kavlud::input {

namespace {

struct NamedCode {
  std::string_view name;
  std::uint16_t code;
};

constexpr NamedCode kNamedEvdev[] = {
    {"Escape", 1},        {"Minus", 12},        {"Equal", 13},       {"Backspace", 14},   {"Tab", 15},
    {"BracketLeft", 26},  {"BracketRight", 27}, {"Enter", 28},       {"ControlLeft", 29}, {"Control", 29},
    {"Semicolon", 39},    {"Quote", 40},        {"Backquote", 41},   {"ShiftLeft", 42},   {"Shift", 42},
    {"Backslash", 43},    {"Comma", 51},        {"Period", 52},      {"Slash", 53},       {"ShiftRight", 54},
    {"AltLeft", 56},      {"Alt", 56},          {"Space", 57},       {"CapsLock", 58},    {"NumpadEnter", 96},
    {"ControlRight", 97}, {"PrintScreen", 99},  {"Print", 99},       {"AltRight", 100},   {"Home", 102},
    {"ArrowUp", 103},     {"PageUp", 104},      {"ArrowLeft", 105},  {"ArrowRight", 106}, {"End", 107},
    {"ArrowDown", 108},   {"PageDown", 109},    {"Insert", 110},     {"Delete", 111},     {"MetaLeft", 125},
    {"OSLeft", 125},      {"SuperLeft", 125},   {"Meta", 125},       {"Super", 125},      {"Win", 125},
    {"MetaRight", 126},   {"OSRight", 126},     {"SuperRight", 126},
};

// Letters A..Z.
constexpr std::array<std::uint16_t, 26> kLetterEvdev{30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                                     49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};

// X keycodes from the digit zero (U+0030) to Z: digits, seven gaps, letters.
constexpr std::array<std::uint8_t, 43> kX11Keycodes{
    19, 10, 11, 12, 13, 14, 15, 16, 17, 18,  // 0..9
    0,  0,  0,  0,  0,  0,  0,                // ':' .. '@'
    38, 56, 54, 40, 26, 41, 42, 43, 31, 44, 45, 46, 58, 57, 32, 33, 24, 27, 39, 28, 30, 55, 25, 53, 29, 52};

struct NamedKeysym {
  std::string_view name;
  std::uint32_t keysym;
};

constexpr NamedKeysym kNamedKeysyms[] = {
    {"Escape", XKB_KEY_Escape},      {"Backspace", XKB_KEY_BackSpace}, {"Tab", XKB_KEY_Tab},
    {"Enter", XKB_KEY_Return},       {"NumpadEnter", XKB_KEY_KP_Enter}, {"Space", XKB_KEY_space},
    {"Control", XKB_KEY_Control_L},  {"ControlLeft", XKB_KEY_Control_L}, {"ControlRight", XKB_KEY_Control_L},
    {"Shift", XKB_KEY_Shift_L},      {"ShiftLeft", XKB_KEY_Shift_L},   {"ShiftRight", XKB_KEY_Shift_L},
    {"Alt", XKB_KEY_Alt_L},          {"AltLeft", XKB_KEY_Alt_L},       {"AltRight", XKB_KEY_Alt_L},
    {"Meta", XKB_KEY_Super_L},       {"MetaLeft", XKB_KEY_Super_L},    {"MetaRight", XKB_KEY_Super_L},
    {"OSLeft", XKB_KEY_Super_L},     {"OSRight", XKB_KEY_Super_L},     {"Super", XKB_KEY_Super_L},
    {"SuperLeft", XKB_KEY_Super_L},  {"SuperRight", XKB_KEY_Super_L},  {"Win", XKB_KEY_Super_L},
    {"Print", XKB_KEY_Print},        {"PrintScreen", XKB_KEY_Print},   {"Home", XKB_KEY_Home},
    {"End", XKB_KEY_End},            {"PageUp", XKB_KEY_Prior},        {"PageDown", XKB_KEY_Next},
    {"ArrowUp", XKB_KEY_Up},         {"ArrowDown", XKB_KEY_Down},      {"ArrowLeft", XKB_KEY_Left},
    {"ArrowRight", XKB_KEY_Right},   {"Delete", XKB_KEY_Delete},
};

constexpr std::string_view kSpecialNames[] = {
    "Tab",       "End",      "Home",      "Enter",     "Print",      "Escape",      "PageUp",    "Insert",
    "Delete",    "ArrowUp",  "CapsLock",  "PageDown",  "Backspace",  "ArrowLeft",   "ArrowDown", "ArrowRight",
    "NumpadEnter", "PrintScreen"};

// "KeyX" with X a letter in either case: the letter's index 0..25.
std::optional<std::size_t> letter_index(std::string_view code) {
  if (code.size() != 4 || code.substr(0, 3) != "Key") return std::nullopt;
  const char c = code[3];
  if (c >= 'A' && c <= 'Z') return static_cast<std::size_t>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<std::size_t>(c - 'a');
  return std::nullopt;
}

// "DigitN": N.
std::optional<std::size_t> digit_index(std::string_view code) {
  if (code.size() != 6 || code.substr(0, 5) != "Digit") return std::nullopt;
  const char c = code[5];
  if (c < '0' || c > '9') return std::nullopt;
  return static_cast<std::size_t>(c - '0');
}

// "F1".."F12" (at most three characters): the number.
std::optional<unsigned> function_key(std::string_view code) {
  if (code.size() < 2 || code.size() > 3 || code[0] != 'F') return std::nullopt;
  unsigned number = 0;
  for (const char c : code.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<unsigned>(c - '0');
  }
  if (number < 1 || number > 12) return std::nullopt;
  return number;
}

}  // namespace

std::optional<std::uint16_t> code_to_evdev(std::string_view code) {
  if (const auto letter = letter_index(code)) return kLetterEvdev[*letter];
  if (const auto digit = digit_index(code)) return static_cast<std::uint16_t>(*digit == 0 ? 11 : *digit + 1);
  if (const auto f = function_key(code)) {
    if (*f <= 10) return static_cast<std::uint16_t>(58 + *f);
    return static_cast<std::uint16_t>(*f == 11 ? 87 : 88);
  }
  for (const NamedCode& named : kNamedEvdev) {
    if (named.name == code) return named.code;
  }
  return std::nullopt;
}

std::optional<std::uint8_t> code_to_modifier_bit(std::string_view code) {
  if (code == "Shift" || code == "ShiftLeft" || code == "ShiftRight") return kModifierShift;
  if (code == "Control" || code == "ControlLeft" || code == "ControlRight") return kModifierControl;
  if (code == "Alt" || code == "AltLeft" || code == "AltRight") return kModifierAlt;
  if (code == "Meta" || code == "MetaLeft" || code == "MetaRight" || code == "OSLeft" || code == "OSRight" ||
      code == "Super" || code == "SuperLeft" || code == "SuperRight" || code == "Win") {
    return kModifierMeta;
  }
  return std::nullopt;
}

bool is_special_key(std::string_view code) {
  for (const std::string_view name : kSpecialNames) {
    if (name == code) return true;
  }
  // "F" and a decimal number 0..255, an optional plus sign before it.
  if (code.size() < 2 || code[0] != 'F') return false;
  std::string_view digits = code.substr(1);
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return false;
  unsigned number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  return error == std::errc() && end == digits.data() + digits.size() && number <= 255;
}

std::optional<X11Key> code_to_x11_key(std::string_view code) {
  if (const auto letter = letter_index(code)) return X11Keycode{kX11Keycodes[17 + *letter]};
  if (const auto digit = digit_index(code)) return X11Keycode{kX11Keycodes[*digit]};
  if (const auto f = function_key(code)) return X11Keysym{XKB_KEY_F1 + *f - 1};
  for (const NamedKeysym& named : kNamedKeysyms) {
    if (named.name == code) return X11Keysym{named.keysym};
  }
  return std::nullopt;
}

std::optional<std::uint16_t> browser_button_to_evdev(std::uint8_t button) {
  constexpr std::array<std::uint16_t, 5> kButtons{kEvdevButtonLeft, kEvdevButtonMiddle, kEvdevButtonRight,
                                                  kEvdevButtonSide, kEvdevButtonExtra};
  if (button >= kButtons.size()) return std::nullopt;
  return kButtons[button];
}

std::optional<std::uint8_t> browser_button_to_x11(std::uint8_t button) {
  constexpr std::array<std::uint8_t, 5> kButtons{1, 2, 3, 8, 9};
  if (button >= kButtons.size()) return std::nullopt;
  return kButtons[button];
}

std::optional<char32_t> printable_character(std::string_view key) {
  if (key.empty()) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(key[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    length = 1;
    value = lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (key.size() != length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  if (value < 0x20 || (value >= 0x7F && value <= 0x9F)) return std::nullopt;
  return value;
}

std::uint32_t character_to_keysym(char32_t character) { return xkb_utf32_to_keysym(character); }

}  // namespace kavlud::input
