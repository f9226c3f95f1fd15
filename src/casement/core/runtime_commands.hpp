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

}  // namespace casement::runtime_command
