#pragma once

// What the page's notifications and badge ask of the desktop, for backends to show. The rules
// (who may ask, what is asked once and remembered) are in presence_commands.cpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "casement/core/desktop_platform.hpp"
#include "casement/core/permission_store.hpp"

namespace casement {

// The permission's name in the permissions file.
inline constexpr std::string_view notifications_permission = "notifications";
// The event that tells the page one of its notifications was clicked; its payload names the
// document and the notification ({"document": text, "id": number}).
inline constexpr std::string_view notification_clicked_event = "casement:notification-clicked";

// One notification of a page: shown by the backend as a desktop notification whose default
// action presents the window and tells the page.
struct PageNotification {
  std::string window_label;
  // Chosen by the page script for each document, so that a click reaches the document that
  // made the notification and no later one.
  std::string document;
  std::uint64_t id = 0;
  std::string title;
  std::string body;
  // A notification with the tag of an earlier one of the same window replaces it.
  std::string tag;

  // The desktop's name for it: the tag's when there is one.
  std::string desktop_id() const;
};

// What a page's request asks of the desktop, as WebKit reports it. The permissions file names
// each by `permission_name`; a request for camera and microphone together is remembered under
// "camera+microphone".
enum class PagePermission {
  Camera,
  Microphone,
  CameraAndMicrophone,
  Screen,
  Geolocation,
  Clipboard
};
std::string_view permission_name(PagePermission permission);
// The dialog's words for it: "use your camera", "see your location", ...
std::string_view permission_purpose(PagePermission permission);
// The page script announces each request of the app page before it makes it (see
// presence_commands.cpp): "media", "geolocation" or "clipboard".
std::string_view permission_announcement(PagePermission permission);

// The page's badge: a count, a mark without a number, or none.
struct Badge {
  enum class Kind { None, Flag, Count } kind = Kind::None;
  std::uint64_t count = 0;

  // The window title with the badge: "(3) Zorvi", "(•) Zorvi", or the title as it is.
  std::string title(std::string_view title) const;
};

// A tray icon of a window with a badge shows it at the head of its tooltip, as the window title
// does: "(3) " before the page's tooltip, or before the icon's title (else `product_name`) when
// the page gave none. Only the shown copy changes, so clearing the badge shows the page's
// tooltip as it was.
TrayState with_badge(TrayState state, const Badge& badge, std::string_view product_name);

}  // namespace casement
