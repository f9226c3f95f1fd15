#pragma once

#include <filesystem>
#include <optional>

#include "origin_server.hpp"

namespace zorvi::devserver {

// GET /__files/<name> on an API origin: the file `folder/<name>` (one plain file name), read at
// every request, as an API answer would be (JSON, YAML or text by its extension). Without a
// folder, or for a name it does not hold, 404.
void add_api_file_routes(OriginServer& server, std::optional<std::filesystem::path> folder);

}  // namespace zorvi::devserver
