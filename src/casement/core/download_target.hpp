#pragma once

// Where a download is saved: always a new file directly inside the downloads folder, whatever
// name the page or the server suggests.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "casement/core/error.hpp"

namespace casement {

// The last path component of `suggested`, without control characters; never empty, ".", ".."
// nor hidden (a leading dot is dropped). "download" when nothing usable is left.
std::string safe_download_name(std::string_view suggested);

// Creates a new empty file for the download in `folder` (made when missing): `name`, else
// "stem (1).ext", "stem (2).ext", ... The file is created exclusively, so an existing file is
// never reused or overwritten.
std::expected<std::filesystem::path, Error> reserve_download_file(
    const std::filesystem::path& folder, std::string_view suggested);

// Whether the file system of `folder` lacks room for `still_to_come` more bytes, or has next to
// no room left at all, as after a write that ran out of space.
bool is_disk_full(const std::filesystem::path& folder, std::uintmax_t still_to_come);

}  // namespace casement
