// Writing a file whole: what ends up on disk, with which permission bits, and that a failure
// leaves the old file as it was and no sibling behind.
#include "casement/core/file_write.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "scratch_dir.hpp"
#include "small_disk.hpp"

namespace {

namespace fs = std::filesystem;
using casement::MissingFolder;

// Opens in binary so the bytes compare exactly. A file that cannot be opened reads as an empty
// string, the same as an empty file.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The stream is a temporary, so it is flushed and closed when the statement ends and the next line
// already sees the content on disk. An existing file is truncated first.
void write(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

// The mask drops the file type from st_mode and keeps the permission, set-id and sticky bits. A
// failed stat gives 0, and links are followed.
unsigned mode_of(const fs::path& file) {
  struct stat info {};
  return ::stat(file.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// Keeps the process's umask for the test's span.
class Umask {
 public:
  // umask() returns the previous mask as it sets the new one, so a single call both saves and
  // replaces. The mask belongs to the whole process, not just this thread.
  explicit Umask(mode_t mask) : m_old(::umask(mask)) {}
  ~Umask() { ::umask(m_old); }

 private:
  mode_t m_old;
};

TEST(FileWrite, WritesTheWholeFile) {
  struct Case {
    const char* name;
    std::string target;                           // relative to the scratch folder
    std::function<void(const fs::path&)> before;  // gets the scratch folder
    mode_t mode;
    mode_t umask;
    MissingFolder folder;
    // DIR stands for the scratch folder, whose path is known only at run time.
    std::optional<std::string> error;  // none: it succeeds
    std::string content;               // what the target holds afterwards
    // Zero skips the mode check below. The link row uses it even though its target still exists.
    unsigned expected_mode;            // of the target afterwards, 0 when there is none
  };
  // Mode and umask are chosen so that a plain create would show up: 0644 under umask 077 would
  // give 0600, yet 0644 is expected, so the bits have to be set apart from the umask.
  const std::vector<Case> cases = {
      {"new file", "f.json", nullptr, 0600, 022, MissingFolder::Fail, std::nullopt, "new", 0600},
      {"replaces an existing file", "f.json",
       [](const fs::path& dir) {
         write(dir / "f.json", "old and longer");
         fs::permissions(dir / "f.json", fs::perms(0644));
       },
       0600, 022, MissingFolder::Fail, std::nullopt, "new", 0600},
      {"the mode whatever the umask", "f.desktop", nullptr, 0644, 077, MissingFolder::Fail,
       std::nullopt, "new", 0644},
      {"a stale sibling's bits are not kept", "f.json",
       [](const fs::path& dir) {
         // Opening an existing file with a creation mode leaves its bits alone, so a reused
         // sibling would pass 0666 on to the target. Umask 0 makes sure nothing else masks them.
         write(dir / "f.json.tmp", "half");
         fs::permissions(dir / "f.json.tmp", fs::perms(0666));
       },
       0600, 0, MissingFolder::Fail, std::nullopt, "new", 0600},
      {"missing folder made", "a/b/f.json", nullptr, 0600, 022, MissingFolder::Create, std::nullopt,
       "new", 0600},
      {"missing folder refused", "a/f.json", nullptr, 0600, 022, MissingFolder::Fail,
       "cannot write DIR/a/f.json: its folder DIR/a does not exist", "", 0},
      {"a link at the sibling's name is refused", "f.json",
       [](const fs::path& dir) {
         write(dir / "f.json", "old");
         write(dir / "elsewhere", "not mine");
         // Writing through this link would overwrite the file it points to, which is why that
         // file's content is checked at the end.
         fs::create_symlink(dir / "elsewhere", dir / "f.json.tmp");
       },
       0600, 022, MissingFolder::Fail,
       "cannot write DIR/f.json.tmp: Too many levels of symbolic links", "old", 0},
      {"a folder in the file's place stays", "f.json",
       [](const fs::path& dir) { fs::create_directories(dir / "f.json" / "inside"); }, 0600, 022,
       MissingFolder::Fail, "cannot replace DIR/f.json: Is a directory", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zorvi::testing::ScratchDir scratch;
    const fs::path& dir = scratch.path();
    if (c.before)
      c.before(dir);
    const fs::path target = dir / c.target;
    std::expected<void, casement::Error> written;
    {
      // The mask covers only the call under test: the row's preparation has already run, and the
      // old mask is back before the checks.
      Umask mask(c.umask);
      written = casement::write_file_whole(target, "new", c.mode, c.folder);
    }
    if (c.error) {
      ASSERT_FALSE(written);
      std::string expected = *c.error;
      // Repeats until no placeholder is left, since one message can hold two, as in the row for
      // the refused folder.
      for (auto at = expected.find("DIR"); at != std::string::npos; at = expected.find("DIR"))
        expected.replace(at, 3, dir.string());
      EXPECT_EQ(written.error().message, expected);
      EXPECT_EQ(written.error().kind, casement::ErrorKind::Io);
    } else {
      ASSERT_TRUE(written) << written.error().message;
    }
    // False for a folder or a missing file, so the empty content in those rows is not compared.
    if (fs::is_regular_file(target)) {
      EXPECT_EQ(read(target), c.content);
    }
    if (c.expected_mode) {
      EXPECT_EQ(mode_of(target), c.expected_mode);
    }
    // Nothing beside it: the sibling is renamed or removed (a link there stays a link).
    if (!fs::is_symlink(dir / (c.target + ".tmp"))) {
      EXPECT_FALSE(fs::exists(dir / (c.target + ".tmp")));
    }
    if (fs::exists(dir / "elsewhere")) {
      EXPECT_EQ(read(dir / "elsewhere"), "not mine");
    }
  }
}

// A full disk: the write fails, the old file stays whole and no sibling is left.
TEST(FileWrite, AFullDiskLeavesTheOldFile) {
  zorvi::testing::ScratchDir scratch;
  // The callback reports through its return value: the first check that fails gives its text, and
  // an empty string means all of them held.
  zorvi::testing::on_small_disk(scratch.path() / "disk", [](const fs::path& disk) -> std::string {
    const auto file = disk / "state.json";
    // Has to come before the disk is filled, while there is still room for the old content.
    write(file, "old");
    zorvi::testing::fill_disk(disk);
    auto written = casement::write_file_whole(file, std::string(64 * 1024, 'x'), 0600);
    if (written)
      return "the write succeeded on a full disk";
    // Only the start is compared, which leaves the system's reason open. The sibling's name in it
    // shows that the failure came while writing, before the target was replaced.
    if (!written.error().message.starts_with("cannot write " + (disk / "state.json.tmp").string()))
      return "unexpected error: " + written.error().message;
    if (read(file) != "old")
      return "the old file changed: " + read(file);
    if (fs::exists(disk / "state.json.tmp"))
      return "the sibling was left behind";
    return "";
  });
}

}  // namespace
