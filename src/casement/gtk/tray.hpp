#pragma once

// Tray icons on Linux desktops: GTK 4 has none, so each icon speaks the StatusNotifierItem
// protocol (org.kde.StatusNotifierItem) itself on a session-bus connection of its own, with its
// menu in the com.canonical.dbusmenu protocol, and registers with the desktop's
// org.kde.StatusNotifierWatcher. Private to the backend; UI thread.

#include <string>

#include "casement/core/desktop_platform.hpp"

namespace casement::gtk {

// `identifier` names the application to the tray host. `done` runs once, on the UI thread:
// with the icon once the watcher took it, or with the reason there is no tray.
void create_status_notifier_item(const std::string& identifier, const TrayState& state,
                                 TrayEvents events, std::function<void(TrayIconResult)> done);

}  // namespace casement::gtk
