/*
 * Unpacks a compressed tar archive from memory to disk, entry by entry, through a libarchive
 * reader and a disk writer. The path of an entry is split into components, checked and stripped of
 * its top-level directory, then put back together below the destination before the writer sees it.
 * Link targets are checked in the same pass. The first failure ends the run, and the two handles
 * free themselves on whichever return is taken.
 */
#include "app_updates/extract.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/text.hpp"

namespace zorvi::app_updates {
namespace {

// archive_free accepts read and write handles alike, so one deleter serves both.
struct ArchiveDeleter {
  void operator()(archive* a) const { archive_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveDeleter>;

Error archive_error(archive* a, std::string_view context) {
  // libarchive returns null when it has recorded no message.
  const char* text = archive_error_string(a);
  return Error{std::string(context) + ": " + (text ? text : "unknown archive error")};
}

// The path's components below the top-level directory, or an error for a path that must not
// be written. Empty components and "." are skipped.
std::expected<std::vector<std::string>, Error> entry_components(std::string_view path) {
  if (path.starts_with('/'))
    return std::unexpected(
        Error{"The update package holds an absolute path: " + std::string(path)});
  std::vector<std::string> components;
  for (std::string_view component : text::split(path, "/")) {
    // Refused wherever it stands, even in "app/lib/../bin", which would stay inside.
    if (component == "..")
      return std::unexpected(
          Error{"The update package holds a path that leaves its folder: " + std::string(path)});
    // Skipping "." here matters for the erase below: "./app/bin/tool" becomes app, bin, tool and
    // then bin, tool. Were "." kept, it would be dropped in place of "app".
    if (!component.empty() && component != ".")
      components.emplace_back(component);
  }
  // Tools write the top-level directory as "./name" or "name"; it is dropped either way.
  if (!components.empty())
    components.erase(components.begin());
  return components;
}

// A symbolic link at `link` (components below the destination) pointing at `target` stays
// inside the destination when resolved lexically.
bool link_stays_inside(const std::vector<std::string>& link, std::string_view target) {
  if (target.empty() || target.starts_with('/'))
    return false;
  // A relative target starts from the folder holding the link, so the link's own name is left off;
  // `link` must therefore not be empty. For lib/a with target ../bin/b the list goes from lib to
  // empty to bin, b and is accepted, while ../../b meets an empty list at its second ".." and is
  // refused.
  std::vector<std::string> resolved(link.begin(), link.end() - 1);
  for (std::string_view component : text::split(target, "/")) {
    if (component == "..") {
      if (resolved.empty())
        return false;
      resolved.pop_back();
    } else if (!component.empty() && component != ".") {
      resolved.emplace_back(component);
    }
  }
  return true;
}

}  // namespace

std::expected<void, Error> extract_package(std::string_view bytes,
                                           const std::filesystem::path& destination) {
  ArchivePtr reader(archive_read_new());
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  // The reader works on the caller's buffer without copying it, so `bytes` must stay alive until
  // extraction ends.
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return std::unexpected(archive_error(reader.get(), "The update package cannot be read"));

  ArchivePtr writer(archive_write_disk_new());
  // Our own checks below refuse what must never be written; libarchive's secure flags keep
  // them company (no ".." and no writing through a symbolic link already on disk). Paths are
  // handed over absolute, below `destination`, so its refusal of absolute paths cannot apply.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  archive_write_disk_set_standard_lookup(writer.get());

  const std::string root = destination.string();
  while (true) {
    archive_entry* entry = nullptr;
    int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF)
      break;
    // Anything but OK fails, including libarchive's warnings, so a doubtful header is not written.
    if (status != ARCHIVE_OK)
      return std::unexpected(archive_error(reader.get(), "The update package cannot be read"));

    const char* raw_path = archive_entry_pathname(entry);
    // Kept as a copy for the messages, because the entry's own path is overwritten further down.
    std::string path = raw_path ? raw_path : "";
    auto components = entry_components(path);
    if (!components)
      return std::unexpected(components.error());
    if (components->empty())
      continue;  // the top-level directory itself

    // A hard link names another entry by its path in the archive, so the target gets the same
    // treatment as the entry's path: app/bin/a becomes bin/a below the root. Left as stored, it
    // would be looked up from the working directory.
    if (const char* hardlink = archive_entry_hardlink(entry)) {
      auto target = entry_components(hardlink);
      if (!target)
        return std::unexpected(target.error());
      if (target->empty())
        return std::unexpected(Error{
            "The update package holds a link that leads outside it: " + path + " -> " + hardlink});
      archive_entry_set_hardlink(entry, (root + '/' + text::join(*target, "/")).c_str());
    } else {
      switch (archive_entry_filetype(entry)) {
        case AE_IFREG:
        case AE_IFDIR:
          break;
        case AE_IFLNK: {
          const char* target = archive_entry_symlink(entry);
          // The target is only checked and stays as stored: being relative to the link's folder,
          // it still fits after the top-level directory is dropped. A missing target is treated as
          // empty and refused.
          if (!link_stays_inside(*components, target ? target : ""))
            return std::unexpected(Error{"The update package holds a link that leads outside it: " +
                                         path + " -> " + (target ? target : "")});
          break;
        }
        default:
          return std::unexpected(
              Error{"The update package holds a device, FIFO or socket: " + path});
      }
    }
    archive_entry_set_pathname(entry, (root + '/' + text::join(*components, "/")).c_str());

    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK)
      return std::unexpected(archive_error(writer.get(), "Cannot write " + path));
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    // Blocks carry their offset because a sparse file may have gaps between them; passing it on
    // keeps the data in its place.
    while ((status = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) {
      if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK)
        return std::unexpected(archive_error(writer.get(), "Cannot write " + path));
    }
    // The loop also ends on a damaged or truncated archive; only end-of-file means that the entry
    // was read completely.
    if (status != ARCHIVE_EOF)
      return std::unexpected(archive_error(reader.get(), "The update package cannot be read"));
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK)
      return std::unexpected(archive_error(writer.get(), "Cannot write " + path));
  }
  // libarchive leaves some directory times and permissions until closing, so this can still fail.
  // The deleter would close the writer too, but would drop the result.
  if (archive_write_close(writer.get()) != ARCHIVE_OK)
    return std::unexpected(archive_error(writer.get(), "Cannot finish the update"));
  return {};
}

}  // namespace zorvi::app_updates
