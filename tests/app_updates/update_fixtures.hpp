/*
 * Makes test input by driving libarchive and the minisign command line tool, and reads folders
 * back for comparison. ArchiveEntry values go in order into make_tar_gz, which returns the
 * compressed bytes as a string, while tree_of turns a folder into a map that a test can compare in
 * one step. MinisignKey calls the tool through run, once to make the key pair and again for each
 * signature, and hands out base64 text. A failing tool is reported as a gtest expectation, and the
 * build has to define ZORVI_TEST_MINISIGN as the command to start.
 */
#pragma once

// Real files, real archives and real minisign signatures for the update tests.

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/base64.hpp"
#include "scratch_dir.hpp"

namespace zorvi::testing {

namespace fs = std::filesystem;

// Every file, directory and link below `root`: relative path -> content, "<dir>" or "-> target".
inline std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Purely textual, so links are not resolved: for root /tmp/a, the entry /tmp/a/b/c gets the
    // key "b/c".
    std::string key = entry.path().lexically_relative(root).string();
    // Links are tested first because is_directory follows them: a link to a folder would be
    // recorded as "<dir>", and a dangling one would be read as a file.
    if (entry.is_symlink())
      tree[key] = "-> " + fs::read_symlink(entry.path()).string();
    else if (entry.is_directory())
      tree[key] = "<dir>";
    else
      tree[key] = read_bytes(entry.path());
  }
  return tree;
}

// Bytes that do not compress.
inline std::string noise(std::size_t size) {
  std::string bytes(size, '\0');
  // A fixed start value gives the same bytes on every run. It must not be zero, since shifting and
  // xoring zero yields zero for ever.
  std::uint32_t state = 2463534242u;
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<char>(state);
  }
  return bytes;
}

// One entry of a test archive.
struct ArchiveEntry {
  enum class Kind { File, Directory, Symlink, Hardlink, CharDevice, Fifo };
  Kind kind = Kind::File;
  std::string path;
  std::string content;  // file content, or the link target
  // Permission bits only; the file type comes from `kind`.
  int mode = 0644;
};

inline ArchiveEntry file(std::string path, std::string content, int mode = 0644) {
  return {ArchiveEntry::Kind::File, std::move(path), std::move(content), mode};
}
inline ArchiveEntry directory(std::string path) {
  return {ArchiveEntry::Kind::Directory, std::move(path), "", 0755};
}
inline ArchiveEntry link_entry(std::string path, std::string target) {
  return {ArchiveEntry::Kind::Symlink, std::move(path), std::move(target), 0777};
}
// In a tar archive the target of a hard link is the path of another entry, not a path relative to
// the link's own folder.
inline ArchiveEntry hardlink_entry(std::string path, std::string target) {
  return {ArchiveEntry::Kind::Hardlink, std::move(path), std::move(target), 0644};
}

// A gzip-compressed pax tar archive of the entries, in order, written by libarchive.
inline std::string make_tar_gz(const std::vector<ArchiveEntry>& entries) {
  // The output buffer does not grow, so the compressed archive has to fit in 16 MiB.
  std::vector<char> buffer(16 << 20);
  size_t used = 0;
  archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  archive_write_set_format_pax_restricted(writer);
  // libarchive keeps pointers to `buffer` and `used`, so both must outlive the writer. Filter and
  // format have to be chosen before this call.
  archive_write_open_memory(writer, buffer.data(), buffer.size(), &used);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.mode);
    archive_entry_set_mtime(entry, 1700000000, 0);
    switch (e.kind) {
      case ArchiveEntry::Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The tar header precedes the data and states its length, so the size must be known before
        // the header is written.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case ArchiveEntry::Kind::Directory:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case ArchiveEntry::Kind::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case ArchiveEntry::Kind::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
      case ArchiveEntry::Kind::CharDevice:
        archive_entry_set_filetype(entry, AE_IFCHR);
        // Only the device numbers are recorded in the archive; no device node is created, so this
        // needs no special rights.
        archive_entry_set_rdev(entry, makedev(1, 3));
        break;
      case ArchiveEntry::Kind::Fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    archive_write_header(writer, entry);
    if (e.kind == ArchiveEntry::Kind::File)
      archive_write_data(writer, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing writes out what the gzip filter still holds, so `used` is final only after this.
  archive_write_close(writer);
  archive_write_free(writer);
  return std::string(buffer.data(), used);
}

// Runs a shell command; its exit status.
inline int run(const std::string& command) {
  int status = std::system(command.c_str());
  // std::system returns a wait status, not an exit code: on Linux exit code 3 arrives as 768 and
  // is unpacked to 3 here. An end without a normal exit gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A minisign key pair made by the minisign tool in a folder of its own.
class MinisignKey {
 public:
  explicit MinisignKey(const fs::path& folder) : m_folder(folder) {
    fs::create_directories(folder);
    // -W makes a secret key without a password, so that sign can run unattended.
    int status = run(std::string(ZORVI_TEST_MINISIGN) + " -G -W -q -p " + pub().string() + " -s " +
                     sec().string() + " >/dev/null 2>&1");
    // EXPECT rather than ASSERT, because a fatal assertion returns from its function and cannot be
    // used in a constructor.
    EXPECT_EQ(status, 0) << "minisign -G failed";
  }

  fs::path pub() const { return m_folder / "key.pub"; }
  fs::path sec() const { return m_folder / "key.sec"; }

  // Base64 of the whole public-key file, as ZORVI_UPDATE_PUBLIC_KEY holds it.
  std::string public_key() const { return base64::encode(read_bytes(pub())); }

  // Base64 of the whole .minisig file for `data`; `legacy` uses the older format.
  std::string sign(std::string_view data, bool legacy = false,
                   std::string trusted_comment = "zorvi test release") const {
    // Every call reuses this file, so two calls on one key must not overlap. Signatures returned
    // earlier are copies and stay valid.
    fs::path message = m_folder / "message.bin";
    write_bytes(message, data);
    // Without this, a failed run could hand back the signature of the previous call.
    fs::remove(m_folder / "message.bin.minisig");
    // The trusted comment stands in single quotes on the command line, so it must not contain one
    // itself. Input from /dev/null ends any prompt at once instead of letting the test hang.
    int status = run(std::string(ZORVI_TEST_MINISIGN) + " -S -q " + (legacy ? "-l " : "") + "-s " +
                     sec().string() + " -t '" + trusted_comment + "' -m " + message.string() +
                     " </dev/null >/dev/null 2>&1");
    EXPECT_EQ(status, 0) << "minisign -S failed";
    return base64::encode(read_bytes(m_folder / "message.bin.minisig"));
  }

 private:
  fs::path m_folder;
};

}  // namespace zorvi::testing
