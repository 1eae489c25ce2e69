#include "eis/key_plan.hpp"

#include "platform/text.hpp"

#include <xkbcommon/xkbcommon.h>

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

namespace kavlud::eis {

namespace {

constexpr xkb_keycode_t kMinKeycode = 8;
constexpr xkb_keycode_t kMaxKeycode = 775;
constexpr xkb_keysym_t kIsoNextGroup = 0xfe08;

struct StateDeleter {
  void operator()(xkb_state* state) const { xkb_state_unref(state); }
};
using State = std::unique_ptr<xkb_state, StateDeleter>;

State make_state(xkb_keymap* keymap, const KeyboardState& s) {
  State state(xkb_state_new(keymap));
  if (state) xkb_state_update_mask(state.get(), s.depressed, s.latched, s.locked, 0, 0, s.group);
  return state;
}

bool blocking_modifier_active(xkb_state* state) {
  for (const char* name : {XKB_MOD_NAME_CTRL, XKB_MOD_NAME_ALT, XKB_MOD_NAME_LOGO}) {
    if (xkb_state_mod_name_is_active(state, name, XKB_STATE_MODS_EFFECTIVE) > 0) return true;
  }
  return false;
}

bool produces_only(xkb_state* state, xkb_keycode_t key, xkb_keysym_t keysym) {
  const xkb_keysym_t* syms = nullptr;
  return xkb_state_key_get_syms(state, key, &syms) == 1 && syms[0] == keysym;
}

struct Snapshot {
  xkb_mod_mask_t locked_mods, latched_mods, effective_mods;
  xkb_layout_index_t locked_layout, latched_layout, depressed_layout, effective_layout;

  static Snapshot of(xkb_state* s) {
    return {xkb_state_serialize_mods(s, XKB_STATE_MODS_LOCKED),
            xkb_state_serialize_mods(s, XKB_STATE_MODS_LATCHED),
            xkb_state_serialize_mods(s, XKB_STATE_MODS_EFFECTIVE),
            xkb_state_serialize_layout(s, XKB_STATE_LAYOUT_LOCKED),
            xkb_state_serialize_layout(s, XKB_STATE_LAYOUT_LATCHED),
            xkb_state_serialize_layout(s, XKB_STATE_LAYOUT_DEPRESSED),
            xkb_state_serialize_layout(s, XKB_STATE_LAYOUT_EFFECTIVE)};
  }
};

// Subsets of `count` keys as bit masks: fewer keys first, ties in list order.
std::vector<unsigned> subsets(std::size_t count) {
  std::vector<unsigned> all;
  for (unsigned mask = 0; mask < (1u << count); ++mask) all.push_back(mask);
  std::stable_sort(all.begin(), all.end(), [](unsigned a, unsigned b) {
    const int ca = __builtin_popcount(a);
    const int cb = __builtin_popcount(b);
    if (ca != cb) return ca < cb;
    // Same size: the subset whose first differing key comes earlier wins.
    const unsigned diff = a ^ b;
    const unsigned lowest = diff & (~diff + 1);
    return (a & lowest) != 0;
  });
  return all;
}

std::optional<KeyPlan> direct_plan(const EisKeymap& map, const KeyboardState& s, xkb_keysym_t keysym) {
  xkb_keymap* keymap = map.keymap();
  State base = make_state(keymap, s);
  if (!base || blocking_modifier_active(base.get())) return std::nullopt;
  const std::vector<std::uint32_t>& modifier_keys = map.modifier_keys();
  const xkb_keycode_t first = std::max(xkb_keymap_min_keycode(keymap), kMinKeycode);
  const xkb_keycode_t last = xkb_keymap_max_keycode(keymap);
  for (const unsigned subset : subsets(modifier_keys.size())) {
    State state = make_state(keymap, s);
    const Snapshot start = Snapshot::of(state.get());
    std::vector<std::uint32_t> held;
    for (std::size_t i = 0; i < modifier_keys.size(); ++i) {
      if ((subset & (1u << i)) == 0) continue;
      xkb_state_update_key(state.get(), modifier_keys[i], XKB_KEY_DOWN);
      held.push_back(modifier_keys[i]);
    }
    const Snapshot pressed = Snapshot::of(state.get());
    if (pressed.locked_mods != start.locked_mods || pressed.latched_mods != start.latched_mods ||
        pressed.locked_layout != start.locked_layout || pressed.latched_layout != start.latched_layout) {
      continue;
    }
    std::optional<xkb_keycode_t> found;
    for (xkb_keycode_t key = first; key <= last && !found; ++key) {
      if (std::find(held.begin(), held.end(), key) != held.end()) continue;
      if (produces_only(state.get(), key, keysym)) found = key;
    }
    for (auto it = held.rbegin(); it != held.rend(); ++it) xkb_state_update_key(state.get(), *it, XKB_KEY_UP);
    const Snapshot after = Snapshot::of(state.get());
    if (!found || after.effective_mods != start.effective_mods || after.effective_layout != start.effective_layout) {
      continue;
    }
    KeyPlan plan;
    for (const std::uint32_t key : held) plan.modifiers.push_back(key - 8);
    plan.key = *found - 8;
    return plan;
  }
  return std::nullopt;
}

}  // namespace

EisKeymap::EisKeymap(xkb_keymap* keymap) : keymap_(keymap) {
  const xkb_keysym_t wanted[] = {0xffe1 /* Shift_L */, 0xfe03 /* ISO_Level3_Shift */, 0xfe11 /* ISO_Level5_Shift */,
                                 0xff7e /* Mode_switch */};
  for (const xkb_keysym_t sym : wanted) {
    for (xkb_keycode_t key = xkb_keymap_min_keycode(keymap); key <= xkb_keymap_max_keycode(keymap); ++key) {
      const xkb_keysym_t* syms = nullptr;
      if (xkb_keymap_key_get_syms_by_level(keymap, key, 0, 0, &syms) >= 1 && syms[0] == sym) {
        if (std::find(modifier_keys_.begin(), modifier_keys_.end(), key) == modifier_keys_.end()) {
          modifier_keys_.push_back(key);
        }
        break;
      }
    }
  }
}

EisKeymap::~EisKeymap() { xkb_keymap_unref(keymap_); }

std::shared_ptr<EisKeymap> EisKeymap::from_text(std::string_view text) {
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  if (context == nullptr) return nullptr;
  const std::string owned(text);
  xkb_keymap* keymap =
      xkb_keymap_new_from_string(context, owned.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
  xkb_context_unref(context);
  if (keymap == nullptr) return nullptr;
  if (xkb_keymap_min_keycode(keymap) < kMinKeycode || xkb_keymap_max_keycode(keymap) > kMaxKeycode) {
    xkb_keymap_unref(keymap);
    return nullptr;
  }
  return std::shared_ptr<EisKeymap>(new EisKeymap(keymap));
}

std::shared_ptr<EisKeymap> EisKeymap::from_fd(int fd, std::uint32_t size) {
  if (fd < 0 || size == 0 || size > kMaxKeymapBytes) return nullptr;
  // Pages mapped past the end of the file fault when read, so a size the
  // file does not hold is refused before mapping.
  struct stat file {};
  if (::fstat(fd, &file) != 0 || file.st_size < static_cast<off_t>(size)) return nullptr;
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapped == MAP_FAILED) return nullptr;
  std::string text(static_cast<const char*>(mapped), size);
  ::munmap(mapped, size);
  if (!text.empty() && text.back() == '\0') text.pop_back();
  if (text.find('\0') != std::string::npos || !platform::is_valid_utf8(text)) return nullptr;
  return from_text(text);
}

std::optional<KeyPlan> find_key_plan(const EisKeymap& map, const KeyboardState& s, std::uint32_t keysym) {
  if (auto plan = direct_plan(map, s, keysym)) return plan;
  xkb_keymap* keymap = map.keymap();
  const xkb_layout_index_t layouts = xkb_keymap_num_layouts(keymap);
  if (layouts < 2 || layouts > 32) return std::nullopt;
  State base = make_state(keymap, s);
  if (!base || blocking_modifier_active(base.get())) return std::nullopt;
  const Snapshot start = Snapshot::of(base.get());
  for (xkb_keycode_t group_key = xkb_keymap_min_keycode(keymap); group_key <= xkb_keymap_max_keycode(keymap);
       ++group_key) {
    if (xkb_state_key_get_one_sym(base.get(), group_key) != kIsoNextGroup) continue;
    State state = make_state(keymap, s);
    bool abandoned = false;
    for (std::uint32_t taps = 1; taps <= layouts && !abandoned; ++taps) {
      xkb_state_update_key(state.get(), group_key, XKB_KEY_DOWN);
      xkb_state_update_key(state.get(), group_key, XKB_KEY_UP);
      const Snapshot now = Snapshot::of(state.get());
      if (now.effective_mods != start.effective_mods || now.depressed_layout != start.depressed_layout ||
          now.latched_layout != start.latched_layout) {
        abandoned = true;
        break;
      }
      if (now.effective_layout == start.effective_layout) break;  // around once: no layout has it
      KeyboardState there = s;
      there.group = now.effective_layout;
      std::optional<KeyPlan> plan = direct_plan(map, there, keysym);
      if (!plan) continue;
      // Taps on from there until the starting layout is back.
      std::uint32_t back = 0;
      for (; back < layouts; ++back) {
        if (Snapshot::of(state.get()).effective_layout == start.effective_layout) break;
        xkb_state_update_key(state.get(), group_key, XKB_KEY_DOWN);
        xkb_state_update_key(state.get(), group_key, XKB_KEY_UP);
      }
      plan->group_key = group_key - 8;
      plan->group_taps = taps;
      plan->return_taps = back;
      return plan;
    }
  }
  return std::nullopt;
}

}  // namespace kavlud::eis
