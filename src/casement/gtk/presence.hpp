#pragma once

// The page's notifications and badge on a GTK desktop. Private to the backend.
//
// Notifications are GNotifications of the application: the desktop shows them under the
// application id (the desktop entry's name), and their default action is an action of the
// application, so that a click reaches the shell over the session bus (DBusActivatable). The
// badge is the launcher-entry signal that docks read (com.canonical.Unity.LauncherEntry) and a
// count in the window's title.

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "casement/core/app_handle.hpp"
#include "casement/core/backend_base.hpp"
#include "casement/core/desktop_presence.hpp"

namespace casement::gtk {

class DesktopPresence {
 public:
  using FindWindow = std::function<std::shared_ptr<Window>(std::string_view label)>;
  // UI thread. Adds the notification action to `application`, which must outlive this.
  DesktopPresence(GApplication* application, std::string identifier, std::string app_origin,
                  FindWindow find_window);
  ~DesktopPresence();
  DesktopPresence(const DesktopPresence&) = delete;
  DesktopPresence& operator=(const DesktopPresence&) = delete;

  // UI thread.
  void show(const PageNotification& notification);
  void withdraw(const PageNotification& notification);
  void set_badge(GtkWindow* window, Badge badge);

  // WebKit's own Notification reads these answers back for each origin. Before the first page
  // loads, and whenever an answer changes.
  static void tell_webkit(const std::map<std::string, PermissionAnswer>& answers);
  // Media capture on, and the view's permission requests decided by the runtime
  // (BackendBase::decide_page_permission). WebKit's own notification requests come only from
  // where the page script does not run: a frame, a foreign top page, the sign-in window. They
  // are refused without asking, and WebKit's own notifications are never shown. UI thread;
  // `app` outlives the view.
  static void attach(WebKitWebView* view, BackendBase& app, std::string window_label);

 private:
  static void on_clicked(GSimpleAction* action, GVariant* parameter, gpointer self);
  void clicked(const std::string& payload);

  GApplication* m_application;
  std::string m_identifier;
  std::string m_app_origin;
  FindWindow m_find_window;
};

}  // namespace casement::gtk
