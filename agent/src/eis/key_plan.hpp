#pragma once
// Typing a character on Wayland through a keyboard device: the device's XKB
// keymap (from the keymap descriptor EIS hands out) and the plan that
// produces a keysym with it: which modifier keys to hold, which key to tap,
// and how often to tap a group-switch key before and after when the
// character lives on another layout.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

struct xkb_keymap;

namespace kavlud::eis {

// The device's keyboard state as EIS last reported it.
struct KeyboardState {
  std::uint32_t depressed = 0;
  std::uint32_t latched = 0;
  std::uint32_t locked = 0;
  std::uint32_t group = 0;
};

class EisKeymap {
 public:
  // A keymap from its text (format v1); nothing when it does not compile or
  // its key codes leave 8..775.
  [[nodiscard]] static std::shared_ptr<EisKeymap> from_text(std::string_view text);
  // The keymap in a descriptor of `size` bytes (1 to 1 MiB, read from offset
  // 0; one trailing NUL dropped; UTF-8 without other NULs); nothing when any
  // of that fails.
  [[nodiscard]] static std::shared_ptr<EisKeymap> from_fd(int fd, std::uint32_t size);

  EisKeymap(const EisKeymap&) = delete;
  EisKeymap& operator=(const EisKeymap&) = delete;
  ~EisKeymap();

  [[nodiscard]] xkb_keymap* keymap() const { return keymap_; }
  // The keys (X keycodes) whose first-level keysym in the first layout is
  // Shift_L, ISO_Level3_Shift, ISO_Level5_Shift and Mode_switch, the first of
  // each, in that order.
  [[nodiscard]] const std::vector<std::uint32_t>& modifier_keys() const { return modifier_keys_; }

 private:
  explicit EisKeymap(xkb_keymap* keymap);
  xkb_keymap* keymap_;
  std::vector<std::uint32_t> modifier_keys_;
};

inline constexpr std::uint32_t kMaxKeymapBytes = 1'048'576;

// All codes are evdev codes (X keycode - 8).
struct KeyPlan {
  std::optional<std::uint32_t> group_key;  // tapped group_taps times before, return_taps after
  std::uint32_t group_taps = 0;
  std::uint32_t return_taps = 0;
  std::vector<std::uint32_t> modifiers;  // held, in order, around the key
  std::uint32_t key = 0;

  friend bool operator==(const KeyPlan&, const KeyPlan&) = default;
};

// How to type `keysym` from `state`: first in the current layout with the
// fewest modifier keys, else through the layout a group-switch key reaches.
// Nothing while Control, Alt (Mod1) or Super (Mod4) is active, or when no
// layout has the keysym.
[[nodiscard]] std::optional<KeyPlan> find_key_plan(const EisKeymap& keymap, const KeyboardState& state,
                                                   std::uint32_t keysym);

}  // namespace kavlud::eis
