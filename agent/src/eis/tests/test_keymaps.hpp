#pragma once
// Keymaps from the system's XKB data, as text, for the EIS tests.

#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <string>

namespace kavlud::eis::testing {

inline std::string keymap_text(const char* layout, const char* options = nullptr) {
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  const xkb_rule_names names{"evdev", "pc105", layout, nullptr, options};
  xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  std::string text;
  if (keymap != nullptr) {
    char* s = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    text = s;
    std::free(s);
    xkb_keymap_unref(keymap);
  }
  xkb_context_unref(context);
  return text;
}

// A small keymap whose key 2 gives "2" on the first layout and é on the
// last of `layouts` (2 or 3), ê on the middle one of three, with Caps Lock stepping through the layouts
// (ISO_Next_Group) and no Mode_switch key, so é needs a group switch.
inline std::string group_switch_keymap(int layouts) {
  const std::string middle = layouts == 3 ? "[ ecircumflex ], " : "";
  return "xkb_keymap {\n"
         "  xkb_keycodes { minimum = 8; maximum = 255; <AE02> = 11; <CAPS> = 66; <LFSH> = 50; <AC01> = 38; };\n"
         "  xkb_types { include \"complete\" };\n"
         "  xkb_compat { include \"complete\" };\n"
         "  xkb_symbols {\n"
         "    key <AE02> { [ 2, at ], " + middle + "[ eacute, 2 ] };\n"
         "    key <CAPS> { [ ISO_Next_Group ] };\n"
         "    key <LFSH> { [ Shift_L ] };\n"
         "    key <AC01> { [ a, A ] };\n"
         "    modifier_map Shift { <LFSH> };\n"
         "  };\n"
         "};\n";
}

// The mask bit of a modifier of `text`'s keymap.
inline std::uint32_t modifier_mask(const std::string& text, const char* name) {
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  xkb_keymap* keymap = xkb_keymap_new_from_string(context, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                  XKB_KEYMAP_COMPILE_NO_FLAGS);
  const xkb_mod_index_t index = xkb_keymap_mod_get_index(keymap, name);
  xkb_keymap_unref(keymap);
  xkb_context_unref(context);
  return 1u << index;
}

}  // namespace kavlud::eis::testing
