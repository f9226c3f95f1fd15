#pragma once

// The page-side operations an access rule can grant, and the sets that name several at once.

#include <string_view>

namespace casement {

// Whether the granted permission, a set such as "core:default" or a single operation such as
// "core:window", covers the wanted single operation.
//
// Sets and what they hold:
//   core:default     core:app, core:event, core:path, core:window, core:webview, core:image,
//                    core:menu, core:tray, core:resources
//   dialog:default   dialog:message, dialog:open, dialog:save
//   opener:default   opener:open-url, opener:reveal
//   process:default  process:exit, process:restart
//   updater:default  updater:check, updater:download, updater:install
//   background:default  background:start-at-login, background:close-choice
bool permission_grants(std::string_view granted, std::string_view wanted);

}  // namespace casement
