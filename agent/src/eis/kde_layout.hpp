#pragma once
// On KDE desktops the active keyboard layout comes from the desktop itself
// (method "getLayout" of org.kde.KeyboardLayouts at /Layouts of
// org.kde.keyboard on the session bus), since the keymap's own group may
// not follow the layout switcher.

#include "eis/eis_session.hpp"

#include <string_view>

namespace kavlud::eis {

// Whether XDG_CURRENT_DESKTOP, split at ":", names KDE (ASCII case ignored).
[[nodiscard]] bool is_kde_desktop(std::string_view current_desktop);

// The KDE query when the desktop is KDE and the session bus answers; an
// empty query otherwise. Each call waits at most 250 ms.
[[nodiscard]] LayoutQuery make_desktop_layout_query();

}  // namespace kavlud::eis
