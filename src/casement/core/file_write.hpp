#pragma once

// Writing a small file whole: the bytes go to a sibling file (`<name>.tmp`), are flushed to
// disk, and the sibling is renamed over the file. A crash or a full disk leaves the old file or
// the new one, never half of one.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>

#include "casement/core/error.hpp"

namespace casement {

enum class MissingFolder {
  Fail,    // the file's folder must exist
  Create,  // the folder and its parents are made as needed
};

// Writes `bytes` as the whole of `file`, with exactly `mode` as its permission bits (whatever
// the umask), from the moment the sibling is created. On failure the old file, if any, stays as
// it was and no sibling is left behind. A symbolic link at the sibling's name is refused.
std::expected<void, Error> write_file_whole(const std::filesystem::path& file,
                                            std::string_view bytes, mode_t mode,
                                            MissingFolder folder = MissingFolder::Fail);

}  // namespace casement
