/*
 * Writes the bytes to a temporary sibling and renames it over the target. The order matters:
 * permissions and data are settled and flushed before the rename, and the folder is synced after
 * it. Failures once the sibling is open go through discard, which removes it.
 */
#include "casement/core/file_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace casement {

namespace {

Error io_error(std::string what, const std::filesystem::path& path, int code) {
  return Error{ErrorKind::Io, what + " " + path.string() + ": " + std::strerror(code)};
}

// Makes the rename survive a power loss where the file system can; failing that is not an
// error, the new file is in place either way.
void sync_folder(const std::filesystem::path& folder) {
  // A bare file name has an empty parent path, which stands for the current folder.
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

std::expected<void, Error> write_file_whole(const std::filesystem::path& file,
                                            std::string_view bytes, mode_t mode,
                                            MissingFolder folder) {
  const auto parent = file.parent_path();
  std::error_code error;
  if (folder == MissingFolder::Create && !parent.empty()) {
    std::filesystem::create_directories(parent, error);
    if (error)
      return std::unexpected(
          Error{ErrorKind::Io, "cannot create " + parent.string() + ": " + error.message()});
  }
  auto temporary = file;
  temporary += ".tmp";
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) {
    const int code = errno;
    // With O_CREAT an absent file is no error, so ENOENT points at the folder.
    if (code == ENOENT)
      return std::unexpected(Error{
          ErrorKind::Io,
          "cannot write " + file.string() + ": its folder " + parent.string() + " does not exist"});
    return std::unexpected(io_error("cannot write", temporary, code));
  }
  // Callers build the failure before this runs, so removing the sibling cannot disturb the errno
  // it reports.
  auto discard = [&](Error failure) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return std::unexpected(std::move(failure));
  };
  // An existing sibling kept its old bits through O_TRUNC; the umask trimmed a new one.
  if (::fchmod(fd, mode) != 0) {
    // Saved first, because close may overwrite errno.
    const int code = errno;
    ::close(fd);
    return discard(io_error("cannot set the permissions of", temporary, code));
  }
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so EIO is reported instead.
      const int code = n < 0 ? errno : EIO;
      ::close(fd);
      return discard(io_error("cannot write", temporary, code));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int code = errno;
    ::close(fd);
    return discard(io_error("cannot write", temporary, code));
  }
  // Some file systems report a failed write only at close. The descriptor is not closed a second
  // time on failure.
  if (::close(fd) != 0)
    return discard(io_error("cannot write", temporary, errno));
  if (::rename(temporary.c_str(), file.c_str()) != 0)
    return discard(io_error("cannot replace", file, errno));
  sync_folder(parent);
  return {};
}

}  // namespace casement
