#pragma once

#include <filesystem>
#include <optional>

#include "origin_server.hpp"

namespace zorvi::devserver {

// The update service under /updates/ (see README.md): the release manifest of `folder` for
// every check, and the packages beside it. Without a folder, or without a manifest in it, every
// check answers 204 (no update).
void add_update_routes(OriginServer& server, std::optional<std::filesystem::path> folder);

}  // namespace zorvi::devserver
