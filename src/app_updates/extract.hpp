#pragma once

// Unpacks an update package: a gzip-compressed tar archive whose entries sit under one
// top-level directory.

#include <expected>
#include <filesystem>
#include <string_view>

#include "app_updates/error.hpp"

namespace zorvi::app_updates {

// Writes every entry of `archive`, its first path component dropped, below `destination` (an
// existing directory, given without symbolic links in its path). Regular files, directories,
// hard links and symbolic links are accepted; an absolute path, a ".." component, a link that
// leads outside `destination`, a device, FIFO or socket entry fails the whole extraction, and
// what was written so far stays for the caller to remove.
std::expected<void, Error> extract_package(std::string_view archive,
                                           const std::filesystem::path& destination);

}  // namespace zorvi::app_updates
