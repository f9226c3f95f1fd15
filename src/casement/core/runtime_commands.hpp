#pragma once

// Names of the runtime's own page-side commands: the host IPC object sends them, the backend
// base routes them.

#include <string_view>

namespace casement::runtime_command {

inline constexpr std::string_view app_info = "casement:app.info";
inline constexpr std::string_view event_listen = "casement:event.listen";
inline constexpr std::string_view event_emit = "casement:event.emit";
inline constexpr std::string_view opener_open_url = "casement:opener.open_url";
inline constexpr std::string_view dialog_message = "casement:dialog.message";
inline constexpr std::string_view process_exit = "casement:process.exit";
inline constexpr std::string_view process_restart = "casement:process.restart";
// Desktop presence: the page's notifications and its badge (presence_commands.cpp).
inline constexpr std::string_view notification_request_permission =
    "casement:notification.request_permission";
inline constexpr std::string_view notification_show = "casement:notification.show";
inline constexpr std::string_view notification_close = "casement:notification.close";
inline constexpr std::string_view badge_set = "casement:badge.set";
// The page's permission prompts: the app page announces a request before WebKit asks; the
// remembered answers can be listed and forgotten.
inline constexpr std::string_view permissions_announce = "casement:permissions.announce";
inline constexpr std::string_view permissions_list = "casement:permissions.list";
inline constexpr std::string_view permissions_reset = "casement:permissions.reset";

}  // namespace casement::runtime_command
