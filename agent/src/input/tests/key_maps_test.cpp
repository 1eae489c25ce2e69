#include "input/key_maps.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kavlud::input {
namespace {

TEST(KeyMaps, EveryLetterAndDigitHasItsEvdevCodeAndXKeycodeEightAbove) {
  const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  const std::vector<int> evdev = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                  49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};
  for (std::size_t i = 0; i < letters.size(); ++i) {
    for (const char c : {letters[i], static_cast<char>(letters[i] - 'A' + 'a')}) {
      const std::string code = std::string("Key") + c;
      ASSERT_EQ(code_to_evdev(code), evdev[i]) << code;
      EXPECT_EQ(code_to_x11_key(code), X11Key(X11Keycode{static_cast<std::uint8_t>(evdev[i] + 8)})) << code;
    }
  }
  for (int digit = 0; digit <= 9; ++digit) {
    const std::string code = "Digit" + std::to_string(digit);
    const int expected = digit == 0 ? 11 : digit + 1;
    EXPECT_EQ(code_to_evdev(code), expected) << code;
    EXPECT_EQ(code_to_x11_key(code), X11Key(X11Keycode{static_cast<std::uint8_t>(expected + 8)})) << code;
  }
  for (const char* code : {"keyQ", "KEYQ", "Key", "KeyQQ", "Key1", "Digit", "Digit10", "Digita"}) {
    EXPECT_EQ(code_to_evdev(code), std::nullopt) << code;
    EXPECT_EQ(code_to_x11_key(code), std::nullopt) << code;
  }
}

TEST(KeyMaps, NamedKeysMapToEvdevX11AndModifierBits) {
  struct Row {
    const char* code;
    std::optional<std::uint16_t> evdev;
    std::optional<std::uint32_t> keysym;  // none: no X11 key
    std::optional<std::uint8_t> bit;
    bool special;
  };
  const std::vector<Row> rows = {
      {"Escape", 1, 0xff1b, {}, true},         {"Minus", 12, {}, {}, false},
      {"Equal", 13, {}, {}, false},            {"Backspace", 14, 0xff08, {}, true},
      {"Tab", 15, 0xff09, {}, true},           {"BracketLeft", 26, {}, {}, false},
      {"BracketRight", 27, {}, {}, false},     {"Enter", 28, 0xff0d, {}, true},
      {"ControlLeft", 29, 0xffe3, 2, false},   {"Control", 29, 0xffe3, 2, false},
      {"ControlRight", 97, 0xffe3, 2, false},  {"Semicolon", 39, {}, {}, false},
      {"Quote", 40, {}, {}, false},            {"Backquote", 41, {}, {}, false},
      {"ShiftLeft", 42, 0xffe1, 1, false},     {"Shift", 42, 0xffe1, 1, false},
      {"ShiftRight", 54, 0xffe1, 1, false},    {"Backslash", 43, {}, {}, false},
      {"Comma", 51, {}, {}, false},            {"Period", 52, {}, {}, false},
      {"Slash", 53, {}, {}, false},            {"AltLeft", 56, 0xffe9, 4, false},
      {"Alt", 56, 0xffe9, 4, false},           {"AltRight", 100, 0xffe9, 4, false},
      {"Space", 57, 0x20, {}, false},          {"CapsLock", 58, {}, {}, true},
      {"NumpadEnter", 96, 0xff8d, {}, true},   {"PrintScreen", 99, 0xff61, {}, true},
      {"Print", 99, 0xff61, {}, true},         {"Home", 102, 0xff50, {}, true},
      {"ArrowUp", 103, 0xff52, {}, true},      {"PageUp", 104, 0xff55, {}, true},
      {"ArrowLeft", 105, 0xff51, {}, true},    {"ArrowRight", 106, 0xff53, {}, true},
      {"End", 107, 0xff57, {}, true},          {"ArrowDown", 108, 0xff54, {}, true},
      {"PageDown", 109, 0xff56, {}, true},     {"Insert", 110, {}, {}, true},
      {"Delete", 111, 0xffff, {}, true},       {"MetaLeft", 125, 0xffeb, 8, false},
      {"OSLeft", 125, 0xffeb, 8, false},       {"SuperLeft", 125, 0xffeb, 8, false},
      {"Meta", 125, 0xffeb, 8, false},         {"Super", 125, 0xffeb, 8, false},
      {"Win", 125, 0xffeb, 8, false},          {"MetaRight", 126, 0xffeb, 8, false},
      {"OSRight", 126, 0xffeb, 8, false},      {"SuperRight", 126, 0xffeb, 8, false},
      {"Numpad1", {}, {}, {}, false},          {"NumLock", {}, {}, {}, false},
      {"ContextMenu", {}, {}, {}, false},      {"AudioVolumeUp", {}, {}, {}, false},
      {"Unidentified", {}, {}, {}, false},     {"enter", {}, {}, {}, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(code_to_evdev(row.code), row.evdev) << row.code;
    const std::optional<X11Key> x11 = row.keysym ? std::optional<X11Key>(X11Keysym{*row.keysym}) : std::nullopt;
    EXPECT_EQ(code_to_x11_key(row.code), x11) << row.code;
    EXPECT_EQ(code_to_modifier_bit(row.code), row.bit) << row.code;
    EXPECT_EQ(is_special_key(row.code), row.special) << row.code;
  }
}

TEST(KeyMaps, FunctionKeys) {
  for (int n = 1; n <= 12; ++n) {
    const std::string code = "F" + std::to_string(n);
    const int evdev = n <= 10 ? 58 + n : (n == 11 ? 87 : 88);
    EXPECT_EQ(code_to_evdev(code), evdev) << code;
    EXPECT_EQ(code_to_x11_key(code), X11Key(X11Keysym{0xffbeu + static_cast<std::uint32_t>(n) - 1})) << code;
    EXPECT_TRUE(is_special_key(code)) << code;
  }
  for (const char* code : {"F13", "F0", "F255", "F+7", "F012"}) {
    EXPECT_EQ(code_to_evdev(code), std::nullopt) << code;
    EXPECT_EQ(code_to_x11_key(code), std::nullopt) << code;
    EXPECT_TRUE(is_special_key(code)) << code;
  }
  for (const char* code : {"F", "F-1", "F256", "F+", "F1a", "f1"}) EXPECT_FALSE(is_special_key(code)) << code;
}

TEST(KeyMaps, BrowserButtons) {
  const std::vector<std::pair<std::uint16_t, std::uint8_t>> expected = {{272, 1}, {274, 2}, {273, 3}, {275, 8},
                                                                        {276, 9}};
  for (std::uint8_t b = 0; b < 5; ++b) {
    EXPECT_EQ(browser_button_to_evdev(b), expected[b].first);
    EXPECT_EQ(browser_button_to_x11(b), expected[b].second);
  }
  EXPECT_EQ(browser_button_to_evdev(5), std::nullopt);
  EXPECT_EQ(browser_button_to_x11(255), std::nullopt);
}

TEST(KeyMaps, PrintableCharactersAndTheirKeysyms) {
  struct Case {
    const char* key;
    std::optional<std::uint32_t> keysym;  // none: not printable
  };
  const std::vector<Case> cases = {
      {"a", 0x61},          {"A", 0x41},         {" ", 0x20},         {"~", 0x7e},
      {"\u00a0", 0xa0},     {"\u00df", 0xdf},    {"\u00e9", 0xe9},    {"\u20ac", 0x20ac},  // legacy EuroSign
      {"\u0416", 0x6f6},    {"\u4e2d", 0x1004e2d}, {"\U0001F600", 0x101f600},
      {"", {}},             {"Enter", {}},       {"ab", {}},          {"\x1b", {}},
      {"\x7f", {}},         {"\u0085", {}},      {"\u009f", {}},      {"Dead", {}},
      {"\xc3", {}},         {"\xed\xa0\x80", {}}, {"\xc0\x80", {}},
  };
  for (const Case& c : cases) {
    const std::optional<char32_t> character = printable_character(c.key);
    EXPECT_EQ(character.has_value(), c.keysym.has_value()) << c.key;
    if (character && c.keysym) {
      EXPECT_EQ(character_to_keysym(*character), *c.keysym) << c.key;
    }
  }
}

}  // namespace
}  // namespace kavlud::input
