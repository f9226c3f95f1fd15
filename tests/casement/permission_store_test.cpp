// The remembered permission answers: what a file on disk gives back, and that an answer is
// written whole and owner-only.
#include "casement/core/permission_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "casement/core/desktop_presence.hpp"
#include "small_disk.hpp"

namespace {

using casement::PermissionAnswer;
using casement::PermissionStore;

// Checks PermissionStore through files in throwaway directories: either a test writes text and a
// store reads it, or one store remembers answers and a second store on the same path reads them
// back, so the result does not rest on the first object's memory. Each TempDir creates its own
// directory and deletes it with its contents when it goes out of scope, so a store's file must be
// examined before then. The last test needs no directory and covers badge titles and the ids that
// decide whether one desktop notification replaces another.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X's in place with a unique suffix, so it needs a writable string
    // and not a literal.
    std::string pattern = (std::filesystem::temp_directory_path() / "permissions-XXXXXX").string();
    m_path = mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(m_path); }
  const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

// The temporary stream closes at the end of the statement, so the text has been handed to the file
// before a store opens it. The parent directory must already exist.
void write(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

TEST(PermissionStore, ReadsWhatTheFileHolds) {
  const std::string origin = "https://app.example";
  struct Case {
    std::string name;
    std::optional<std::string> file;  // none: no file at all
    std::optional<PermissionAnswer> expected;
  };
  // Damaged or unexpected content has to read like a missing answer, not raise an error: "yes", a
  // cut-off object, an array for origins and a file of no bytes all give nullopt.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, std::nullopt},
      {"granted", R"({"origins":{"https://app.example":{"notifications":"granted"}}})",
       PermissionAnswer::Granted},
      {"denied", R"({"origins":{"https://app.example":{"notifications":"denied"}}})",
       PermissionAnswer::Denied},
      {"another origin's answer",
       R"({"origins":{"https://other.example":{"notifications":"granted"}}})", std::nullopt},
      {"another permission's answer", R"({"origins":{"https://app.example":{"camera":"granted"}}})",
       std::nullopt},
      {"an answer that is no answer",
       R"({"origins":{"https://app.example":{"notifications":"yes"}}})", std::nullopt},
      {"not JSON", "{\"origins\":", std::nullopt},
      {"origins not an object", R"({"origins":[]})", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir.path() / "permissions.json";
    if (c.file)
      write(file, *c.file);
    PermissionStore store(file);
    EXPECT_EQ(store.answer(origin, casement::notifications_permission), c.expected);
  }
}

TEST(PermissionStore, AnAnswerIsWrittenWholeAndOwnerOnlyAndReadBack) {
  TempDir dir;
  // The "data" directory does not exist yet, so the first remember() succeeds only if the store
  // creates it.
  const auto file = dir.path() / "data" / "permissions.json";
  {
    PermissionStore store(file);
    ASSERT_TRUE(store.remember("https://app.example", "notifications", PermissionAnswer::Granted));
    ASSERT_TRUE(store.remember("https://b.example", "notifications", PermissionAnswer::Denied));
    // A second permission for an origin already stored; it must be added beside "notifications"
    // and not replace it, which the two reads for app.example check below.
    ASSERT_TRUE(store.remember("https://app.example", "camera", PermissionAnswer::Denied));
  }
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permission bits: read and write for the
  // owner, nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The new content passes through a neighbouring ".tmp" file, which must be gone once the answer
  // is saved.
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));

  PermissionStore again(file);
  EXPECT_EQ(again.answer("https://app.example", "notifications"), PermissionAnswer::Granted);
  EXPECT_EQ(again.answer("https://app.example", "camera"), PermissionAnswer::Denied);
  // Three answers were stored, but only two of them are for notifications. The result is keyed by
  // origin, and the camera answer must not appear in it.
  const auto answers = again.answers_for("notifications");
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers.at("https://b.example"), PermissionAnswer::Denied);
}

TEST(PermissionStore, AFullDiskKeepsTheLastGoodFile) {
  TempDir dir;
  // The checks run inside a callback that reports by returning text, so each early return names
  // the check that failed.
  zorvi::testing::on_small_disk(
      dir.path() / "data", [](const std::filesystem::path& data) -> std::string {
        const auto file = data / "permissions.json";
        PermissionStore store(file);
        // This answer must be saved while there is still room, since it is the good file the later
        // checks expect to find.
        if (!store.remember("https://app.example", "notifications", PermissionAnswer::Granted))
          return "the first answer was not written";
        zorvi::testing::fill_disk(data);
        // remember() must report the failed write; a true here would tell the caller an answer was
        // kept that is lost at the next start.
        if (store.remember("https://app.example", "camera", PermissionAnswer::Denied))
          return "an answer written to a full disk counted as saved";
        if (std::filesystem::exists(file.string() + ".tmp"))
          return "the partial file stayed";
        PermissionStore again(file);
        if (again.answer("https://app.example", "notifications") != PermissionAnswer::Granted)
          return "the last good answers were lost";
        // Tests whether any answer is present, so a stored grant would fail here just as the
        // denial would.
        if (again.answer("https://app.example", "camera"))
          return "the file holds an answer that was never written whole";
        return "";
      });
}

TEST(PermissionStore, ABrokenFileIsReplacedByTheNextAnswer) {
  TempDir dir;
  const auto file = dir.path() / "permissions.json";
  write(file, "not json");
  // The store is opened on text that does not parse. That must not block later writes, or one
  // damaged file would stop answers from being saved for good.
  PermissionStore store(file);
  ASSERT_TRUE(store.remember("https://app.example", "notifications", PermissionAnswer::Granted));
  EXPECT_EQ(PermissionStore(file).answer("https://app.example", "notifications"),
            PermissionAnswer::Granted);
}

TEST(DesktopPresence, BadgeTitlesAndNotificationNames) {
  using casement::Badge;
  struct Case {
    std::string name;
    Badge badge;
    std::string title;
  };
  const std::vector<Case> cases = {
      {"none", Badge{}, "Zorvi"},
      {"count", Badge{Badge::Kind::Count, 3}, "(3) Zorvi"},
      {"mark", Badge{Badge::Kind::Flag, 0}, "(\u2022) Zorvi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.badge.title("Zorvi"), c.title);
  }
  // Both notifications keep id 4 and window "main" and differ only in their document, so the
  // comparisons show when the document counts.
  casement::PageNotification tagged{.window_label = "main", .document = "d1", .id = 4, .tag = "t"};
  casement::PageNotification other_document = tagged;
  other_document.document = "d2";
  // A tag replaces the window's earlier notification of that tag, from any document.
  EXPECT_EQ(tagged.desktop_id(), other_document.desktop_id());
  // Without a tag the document must be part of the id: two documents may both number a
  // notification 4, and one would otherwise replace the other.
  tagged.tag.clear();
  other_document.tag.clear();
  EXPECT_NE(tagged.desktop_id(), other_document.desktop_id());
}

}  // namespace
