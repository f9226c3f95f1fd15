#pragma once

// The runtime commands behind the page API's desktop operations: folders and path texts,
// window and webview queries, file dialogs, the file manager, the updater, start at login, images,
// menus and tray icons. Each needs its single operation granted by an access rule; a refusal reads
// exactly like an unknown command, so a page learns nothing of what exists.

#include <string_view>

#include "casement/core/app_handle.hpp"

namespace casement {

class BackendBase;

// The version of the runtime itself, which the page API reports beside the application's.
inline constexpr std::string_view runtime_version = "1.0.0";

namespace desktop_command {

inline constexpr std::string_view path_folder = "casement:path.folder";
inline constexpr std::string_view path_join = "casement:path.join";
inline constexpr std::string_view path_normalize = "casement:path.normalize";
inline constexpr std::string_view path_basename = "casement:path.basename";
inline constexpr std::string_view path_dirname = "casement:path.dirname";
inline constexpr std::string_view path_extname = "casement:path.extname";
inline constexpr std::string_view window_facts = "casement:window.facts";
inline constexpr std::string_view window_toggle_maximize = "casement:window.toggle_maximize";
inline constexpr std::string_view window_show = "casement:window.show";
inline constexpr std::string_view webview_list = "casement:webview.list";
inline constexpr std::string_view webview_facts = "casement:webview.facts";
inline constexpr std::string_view webview_toggle_devtools = "casement:webview.toggle_devtools";
inline constexpr std::string_view dialog_open = "casement:dialog.open";
inline constexpr std::string_view dialog_save = "casement:dialog.save";
inline constexpr std::string_view opener_reveal = "casement:opener.reveal";
inline constexpr std::string_view updater_check = "casement:updater.check";
inline constexpr std::string_view updater_download = "casement:updater.download";
inline constexpr std::string_view updater_progress = "casement:updater.progress";
inline constexpr std::string_view updater_install = "casement:updater.install";
inline constexpr std::string_view updater_download_and_install =
    "casement:updater.download_and_install";
inline constexpr std::string_view image_from_bytes = "casement:image.from_bytes";
inline constexpr std::string_view image_from_resource = "casement:image.from_resource";
inline constexpr std::string_view menu_create = "casement:menu.create";
inline constexpr std::string_view menu_set_items = "casement:menu.set_items";
inline constexpr std::string_view menu_set_item = "casement:menu.set_item";
inline constexpr std::string_view tray_create = "casement:tray.create";
inline constexpr std::string_view tray_set = "casement:tray.set";
inline constexpr std::string_view resources_release = "casement:resources.release";

// Start at login.
inline constexpr std::string_view background_start_at_login = "casement:background.start_at_login";
inline constexpr std::string_view background_set_start_at_login =
    "casement:background.set_start_at_login";
// The remembered answer to "Keep running in the background?", forgotten: the next close asks.
inline constexpr std::string_view background_reset_close_choice =
    "casement:background.reset_close_choice";

}  // namespace desktop_command

// Runs the invocation when it names one of the commands above and answers it; false for any
// other command. UI thread.
bool run_desktop_command(BackendBase& app, Invocation& invocation);

// The image, menu, tray and resource commands, once their operation is granted
// (handle_commands.cpp). UI thread.
void run_handle_command(BackendBase& app, Invocation& invocation);

// The events those handles send to their page.
inline constexpr std::string_view tray_event = "casement-desktop://tray";
inline constexpr std::string_view menu_event = "casement-desktop://menu";

}  // namespace casement
