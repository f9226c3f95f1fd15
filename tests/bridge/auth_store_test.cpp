/*
 * Runs the token store against real files, with each test working in a scratch directory of its
 * own. Apart from the last check of the status text, the tests open a store with a clock frozen at
 * the start of 2029, so expiry results do not depend on the day of the run. They put bytes on disk
 * or call the store, then compare three views that must agree: the status, the token handed out
 * for a request and the file itself. A log capture is created just before the call whose lines are
 * counted, and stores are reopened on the same directory to imitate a second launch.
 */
#include "bridge/auth_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log.hpp"
#include "foundation/rfc3339.hpp"
#include "scratch_dir.hpp"

namespace zorvi {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::ScratchDir;
using testing::write_bytes;

// Only the whole seconds of the parsed instant are used, counted from the system clock's epoch, so
// a fraction in the text would be lost.
std::chrono::system_clock::time_point at(std::string_view text) {
  auto instant = rfc3339::parse_date_time(text);
  // The tick of system_clock differs between platforms, so the seconds are converted to its own
  // duration before the time point is built.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(instant.value().seconds)));
}

// Sets the process umask for the life of the object.
class ScopedUmask {
 public:
  // umask returns the mask it replaces, so one call both sets the new mask and saves the old one.
  // The mask belongs to the whole process and affects files made by other threads too.
  explicit ScopedUmask(mode_t mask) : m_saved(::umask(mask)) {}
  // Runs on an early return from a failed ASSERT as well, so later tests in the process do not
  // inherit the changed mask.
  ~ScopedUmask() { ::umask(m_saved); }

 private:
  mode_t m_saved;
};

// Only the fixed start of the log line. The reason for the failure follows it, so tests compare
// with starts_with and not for equality.
constexpr std::string_view restore_failed =
    "[bridge] auth state restore failed, ignoring invalid store: ";
// Against this instant the expiries in 2030 and 2031 used below are valid and the one in 2020 is
// past. The text is parsed again on each call.
const AuthStore::Clock fixed_clock = [] { return at("2029-01-01T00:00:00Z"); };

// Having no file is a normal start and not an error: open makes the directory, reports signed out
// and logs nothing that this test looks for.
TEST(AuthStore, FirstLaunchCreatesTheDirectoryAndStartsSignedOut) {
  ScratchDir scratch;
  // Neither "a" nor "b" exists yet, so open has to create more than one level.
  const fs::path data_dir = scratch.path() / "a" / "b";
  auto store = AuthStore::open(data_dir, fixed_clock);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_TRUE(fs::is_directory(data_dir));
  EXPECT_EQ((*store)->file_path(), data_dir / "auth-store.json");
  EXPECT_EQ((*store)->status().to_json_text(),
            R"({"hasToken":false,"hasValidToken":false,"expiresAt":null})");
  // Opening and asking for the status must not write an empty record; the file appears with the
  // first store.
  EXPECT_FALSE(fs::exists(data_dir / "auth-store.json"));
  // The result has two layers: the outer one tells whether the call worked, the inner optional
  // whether there is a token.
  auto token = (*store)->token_for_request();
  ASSERT_TRUE(token);
  EXPECT_FALSE(token->has_value());
}

struct RestoreCase {
  std::string name;
  std::string bytes;
  std::string status;  // expected, or empty when the restore is logged as invalid
};

// Content that is readable but does not form a valid record must not stop the launch. Open still
// succeeds, the store starts signed out, and the failure shows only as one log line.
TEST(AuthStore, RestoresValidFilesAndIgnoresInvalidOnes) {
  // Validity here means the shape of the record and not its usefulness: both keys must be present
  // as strings. An empty token therefore counts as a token, and the expiry "soon" is restored word
  // for word, though it can never make the token valid.
  const std::vector<RestoreCase> cases = {
      {"written layout",
       "{\n  \"accessToken\": \"t\",\n  \"expiresAt\": \"2030-01-01T00:00:00Z\"\n}",
       R"({"hasToken":true,"hasValidToken":true,"expiresAt":"2030-01-01T00:00:00Z"})"},
      {"keys reversed, extra key, surrounding white space",
       " \n{\"expiresAt\":\"2030-01-01T00:00:00Z\",\"x\":[1],\"accessToken\":\"t\"}\n\t",
       R"({"hasToken":true,"hasValidToken":true,"expiresAt":"2030-01-01T00:00:00Z"})"},
      {"expired record is restored and reported",
       R"({"accessToken":"t","expiresAt":"2020-01-01T00:00:00Z"})",
       R"({"hasToken":true,"hasValidToken":false,"expiresAt":"2020-01-01T00:00:00Z"})"},
      {"unparsable expiry is restored as it is", R"({"accessToken":"","expiresAt":"soon \"ish\""})",
       R"({"hasToken":true,"hasValidToken":false,"expiresAt":"soon \"ish\""})"},
      {"missing token", R"({"expiresAt":"2030-01-01T00:00:00Z"})", ""},
      {"missing expiry", R"({"accessToken":"t"})", ""},
      {"number in place of a string", R"({"accessToken":12,"expiresAt":"2030-01-01T00:00:00Z"})",
       ""},
      {"text after the closing brace", R"({"accessToken":"t","expiresAt":"e"} x)", ""},
      {"array", R"([{"accessToken":"t","expiresAt":"e"}])", ""},
      {"empty file", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    const fs::path file = scratch.path() / "auth-store.json";
    write_bytes(file, c.bytes);
    // Has to exist before open, since the restore and its log line happen inside that call.
    log::Capture capture;
    auto store = AuthStore::open(scratch.path(), fixed_clock);
    ASSERT_TRUE(store) << store.error().message();
    if (c.status.empty()) {
      EXPECT_EQ((*store)->status().to_json_text(),
                R"({"hasToken":false,"hasValidToken":false,"expiresAt":null})");
      // Checked with ASSERT because the next lines index the first element.
      ASSERT_EQ(capture.lines().size(), 1u);
      EXPECT_TRUE(capture.lines()[0].starts_with(restore_failed)) << capture.lines()[0];
      // Strictly longer than the prefix, so a line that ends without giving a reason fails.
      EXPECT_GT(capture.lines()[0].size(), restore_failed.size());
    } else {
      EXPECT_EQ((*store)->status().to_json_text(), c.status);
      EXPECT_TRUE(capture.lines().empty());
    }
    // Holds for valid and invalid content alike: restoring only reads, and the bytes stay until a
    // later store or clear.
    EXPECT_EQ(read_bytes(file), c.bytes) << "the file is left untouched";
  }
}

// JSON parsers often quote the last text they read in their error messages, which here would put a
// token into the log. The raw control character 0x01 is illegal inside a JSON string, so parsing
// fails right after the token has been read, when the expiry before it has been read as well.
TEST(AuthStore, RestoreErrorNeverQuotesTheFile) {
  ScratchDir scratch;
  write_bytes(scratch.path() / "auth-store.json",
              "{\"expiresAt\":\"2031-05-05T00:00:00Z\",\"accessToken\":\"canary-7Qx\x01\"}");
  log::Capture capture;
  ASSERT_TRUE(AuthStore::open(scratch.path(), fixed_clock));
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].find("canary-7Qx"), std::string::npos) << capture.lines()[0];
  EXPECT_EQ(capture.lines()[0].find("2031-05-05"), std::string::npos) << capture.lines()[0];
}

// The counterpart of the ignored invalid files: when the path cannot be read as UTF-8 text at all,
// open itself fails with an Io error and logs nothing, leaving the report to the caller.
TEST(AuthStore, UnreadableFilesFailConstruction) {
  // Each prepare function puts its obstacle at the path it is given, before the store is opened.
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> prepare;
  };
  const std::vector<Case> cases = {
      {"not UTF-8",
       [](const fs::path& file) {
         // The byte 0xFF occurs nowhere in well-formed UTF-8. The JSON around it is complete, so
         // the encoding alone causes the failure.
         write_bytes(file, "{\"accessToken\":\"\xFF\",\"expiresAt\":\"e\"}");
       }},
      {"truncated UTF-8 sequence",
       [](const fs::path& file) { write_bytes(file, "{\"a\":\"\xC3"); }},
      {"a directory in its place", [](const fs::path& file) { fs::create_directory(file); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    c.prepare(scratch.path() / "auth-store.json");
    log::Capture capture;
    auto store = AuthStore::open(scratch.path(), fixed_clock);
    // Must hold before error() is read below, and ends the test at the first case that opens after
    // all.
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind(), BridgeError::Kind::Io);
    EXPECT_TRUE(store.error().message().starts_with("I/O failed: ")) << store.error().message();
    EXPECT_TRUE(capture.lines().empty());
  }
}

TEST(AuthStore, UnreadableFileWithoutPermissionFailsConstruction) {
  // Root passes permission checks, so the file would be read and the expected failure would not
  // occur.
  if (::geteuid() == 0)
    GTEST_SKIP() << "running as root: file permissions do not stop reads";
  ScratchDir scratch;
  const fs::path file = scratch.path() / "auth-store.json";
  write_bytes(file, R"({"accessToken":"t","expiresAt":"e"})");
  // Takes the read right from the owner too. Removing the file later depends on the directory's
  // permissions, not on the file's.
  fs::permissions(file, fs::perms::none);
  auto store = AuthStore::open(scratch.path(), fixed_clock);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind(), BridgeError::Kind::Io);
}

TEST(AuthStore, WritesTheExactLayoutOwnerOnlyEvenUnderAnOpenUmask) {
  ScratchDir scratch;
  // With a mask of 0 the system strips no bits from the mode a file is created with, so the 0600
  // found below must come from the store itself. It is declared after the scratch directory, which
  // is therefore created under the normal mask.
  ScopedUmask open_umask(0);
  const fs::path data_dir = scratch.path() / "data";
  auto store = AuthStore::open(data_dir, fixed_clock);
  ASSERT_TRUE(store);

  // A leftover temporary file from an interrupted write, readable by everyone.
  write_bytes(data_dir / "auth-store.tmp", "stale");
  // If the store wrote into this file and kept its mode, the final file would end up with 0777 and
  // fail the mode check.
  fs::permissions(data_dir / "auth-store.tmp", fs::perms::all);

  const StoredAuthTokens tokens{"to\"k\\en\n\x01/\xC3\xA9", "2030-01-01T00:00:00Z"};
  ASSERT_TRUE((*store)->store(tokens));

  const fs::path file = data_dir / "auth-store.json";
  // Pins the bytes and not just the meaning: two spaces of indent, the token before the expiry and
  // no line break at the end.
  EXPECT_EQ(read_bytes(file),
            "{\n  \"accessToken\": \"to\\\"k\\\\en\\n\\u0001/\xC3\xA9\",\n"
            "  \"expiresAt\": \"2030-01-01T00:00:00Z\"\n}");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask 07777 drops the file type bits but keeps set-user-ID, set-group-ID and sticky, so
  // those must be clear too.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_FALSE(fs::exists(data_dir / "auth-store.tmp"));
  EXPECT_EQ((*store)->status().to_json_text(),
            R"({"hasToken":true,"hasValidToken":true,"expiresAt":"2030-01-01T00:00:00Z"})");
  auto token = (*store)->token_for_request();
  ASSERT_TRUE(token);
  EXPECT_EQ(token->value_or("none"), tokens.access_token);

  // A second launch reads back the same record.
  auto reopened = AuthStore::open(data_dir, fixed_clock);
  ASSERT_TRUE(reopened);
  // Comparing with the original token shows that the escapes written above decode to the same
  // bytes.
  EXPECT_EQ((*reopened)->token_for_request().value(), tokens.access_token);
}

// Two stores share one temporary file. Each round, every thread's store must succeed, and in
// the end the file must hold whole the record the store keeps in memory.
TEST(AuthStore, RacingStoresNeitherTearTheFileNorDisagreeWithMemory) {
  ScratchDir scratch;
  auto store = AuthStore::open(scratch.path(), fixed_clock);
  ASSERT_TRUE(store);
  AuthStore& shared = **store;
  constexpr int rounds = 200;
  // The lengths differ widely, so a short record written over a long one would leave a visible
  // tail. The expiries differ as well, which exposes a token paired with the other record's
  // expiry.
  const std::vector<StoredAuthTokens> records = {
      {std::string(4096, 'a'), "2030-01-01T00:00:00Z"},
      {"b", "2031-02-02T00:00:00Z"},
  };
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    // Holds both writers until the last one has arrived, so that their calls overlap. A latch
    // cannot be reset, hence a new one each round.
    std::latch start(static_cast<std::ptrdiff_t>(records.size()));
    // Sized before the threads start: each writes only its own element, and the vector never
    // reallocates under them.
    std::vector<std::expected<void, BridgeError>> results(records.size());
    {
      // A jthread joins when destroyed, so the end of this inner scope waits for both writers.
      // Only after that may the results be read. The latch and the results are declared outside
      // and so outlive the threads.
      std::vector<std::jthread> writers;
      for (std::size_t i = 0; i < records.size(); ++i) {
        // The index is captured by value because the loop changes it while the threads run.
        writers.emplace_back([&, i] {
          start.arrive_and_wait();
          results[i] = shared.store(records[i]);
        });
      }
    }
    for (const auto& result : results)
      ASSERT_TRUE(result) << result.error().message();
    // Which writer finishes last is left open, so the file is compared with what memory holds and
    // not with a particular record.
    auto reopened = AuthStore::open(scratch.path(), fixed_clock);
    ASSERT_TRUE(reopened) << reopened.error().message();
    EXPECT_EQ((*reopened)->token_for_request().value(), shared.token_for_request().value());
    EXPECT_EQ((*reopened)->status().expires_at, shared.status().expires_at);
  }
}

// The file is rebuilt from the two known fields and never merged with what was there, so garbage
// and the extra key "x" both vanish. The second round starts by overwriting the result of the
// first.
TEST(AuthStore, StoreReplacesAnInvalidFileAndDropsUnknownKeys) {
  ScratchDir scratch;
  const fs::path file = scratch.path() / "auth-store.json";
  for (std::string_view before : {"not json", R"({"accessToken":"old","expiresAt":"e","x":1})"}) {
    write_bytes(file, before);
    auto store = AuthStore::open(scratch.path(), fixed_clock);
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->store({"new", "2030-01-01T00:00:00Z"}));
    EXPECT_EQ(read_bytes(file),
              "{\n  \"accessToken\": \"new\",\n  \"expiresAt\": \"2030-01-01T00:00:00Z\"\n}");
  }
}

// The byte 0xFF cannot stand in JSON text, so encoding fails before any file is touched. The Json
// kind tells this apart from a failed write, and memory stays signed out.
TEST(AuthStore, RecordThatCannotBeEncodedIsAJsonErrorAndWritesNothing) {
  ScratchDir scratch;
  auto store = AuthStore::open(scratch.path(), fixed_clock);
  ASSERT_TRUE(store);
  auto stored = (*store)->store({"bad\xFF", "2030-01-01T00:00:00Z"});
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind(), BridgeError::Kind::Json);
  // An empty directory also rules out a leftover temporary file.
  EXPECT_TRUE(fs::is_empty(scratch.path()));
  EXPECT_FALSE((*store)->status().has_token);
}

// A write that fails keeps the previous record in memory and on disk.
TEST(AuthStore, FailedWriteKeepsThePreviousRecord) {
  // The break_writes step runs after a first successful store, so there is a previous record to
  // lose.
  struct Case {
    std::string name;
    bool needs_unprivileged;
    std::function<void(const fs::path& dir)> break_writes;
  };
  const std::vector<Case> cases = {
      {"read-only directory", true,
       [](const fs::path& dir) {
         // Read and execute still allow the existing file to be opened, but no new entry can be
         // made, so the temporary file cannot be created.
         fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
       }},
      // Works for root too, which writes into read-only directories.
      {"a directory at the temporary path", false,
       [](const fs::path& dir) { fs::create_directory(dir / "auth-store.tmp"); }},
      {"a symbolic link at the temporary path", false,
       [](const fs::path& dir) { fs::create_symlink(dir / "elsewhere", dir / "auth-store.tmp"); }},
  };
  const std::string previous_bytes =
      "{\n  \"accessToken\": \"old\",\n  \"expiresAt\": \"2030-01-01T00:00:00Z\"\n}";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves out this case alone; GTEST_SKIP would return from the test and drop the remaining
    // cases too.
    if (c.needs_unprivileged && ::geteuid() == 0) {
      std::cout << "[  SKIPPED ] case '" << c.name
                << "': running as root, where a read-only directory does not stop writes\n";
      continue;
    }
    ScratchDir scratch;
    auto store = AuthStore::open(scratch.path(), fixed_clock);
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->store({"old", "2030-01-01T00:00:00Z"}));
    c.break_writes(scratch.path());

    auto stored = (*store)->store({"new", "2031-01-01T00:00:00Z"});
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().kind(), BridgeError::Kind::Io);
    EXPECT_EQ((*store)->token_for_request().value(), "old");
    EXPECT_EQ((*store)->status().expires_at, "2030-01-01T00:00:00Z");
    EXPECT_EQ(read_bytes(scratch.path() / "auth-store.json"), previous_bytes);
    // Matters for the symbolic link, whose target does not exist: a write that followed the link
    // would have created it.
    EXPECT_FALSE(fs::exists(scratch.path() / "elsewhere"));
  }
}

// Clearing is about the end state, so a missing file counts as success.
TEST(AuthStore, ClearDeletesTheFileAndSucceedsWhenNothingIsThere) {
  ScratchDir scratch;
  const fs::path file = scratch.path() / "auth-store.json";
  auto store = AuthStore::open(scratch.path(), fixed_clock);
  ASSERT_TRUE(store);
  EXPECT_TRUE((*store)->clear());  // nothing stored, no file

  ASSERT_TRUE((*store)->store({"t", "2030-01-01T00:00:00Z"}));
  ASSERT_TRUE(fs::exists(file));
  EXPECT_TRUE((*store)->clear());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE((*store)->status().has_token);

  // An invalid file found at start is deleted by the next clear too.
  write_bytes(file, "garbage");
  auto reopened = AuthStore::open(scratch.path(), fixed_clock);
  ASSERT_TRUE(reopened);
  EXPECT_TRUE((*reopened)->clear());
  EXPECT_FALSE(fs::exists(file));
}

TEST(AuthStore, FailedClearKeepsTheRecord) {
  ScratchDir scratch;
  auto store = AuthStore::open(scratch.path(), fixed_clock);
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->store({"t", "2030-01-01T00:00:00Z"}));
  // Deleting fails when the path holds a directory; this works for root as well.
  fs::remove(scratch.path() / "auth-store.json");
  // The directory is empty, and a call such as fs::remove would delete it without complaint. Clear
  // is expected to report an Io error for it.
  fs::create_directory(scratch.path() / "auth-store.json");
  auto cleared = (*store)->clear();
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().kind(), BridgeError::Kind::Io);
  // Memory must not say signed out while the deletion has failed.
  EXPECT_TRUE((*store)->status().has_token);
}

// A token is handed out only when its expiry lies more than 30 s ahead: 31 s passes, exactly 30 s
// does not, and text that is no date counts as expired.
TEST(AuthStore, ExpiredTokenIsClearedOnUseWithOneLogLine) {
  struct Case {
    std::string name;
    std::string expiry;
    bool kept;
  };
  // The clock stands at 2029-01-01T00:00:00Z.
  const std::vector<Case> cases = {
      {"31 s ahead", "2029-01-01T00:00:31Z", true},
      {"exactly 30 s ahead", "2029-01-01T00:00:30Z", false},
      {"in the past", "2028-12-31T23:59:59Z", false},
      {"not a date", "tomorrow", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    auto store = AuthStore::open(scratch.path(), fixed_clock);
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->store({"canary-token", c.expiry}));
    // Status applies the same 30 s rule without side effects, and must be asked before
    // token_for_request, which clears an expired record.
    EXPECT_EQ((*store)->status().has_valid_token, c.kept);
    EXPECT_TRUE((*store)->status().has_token) << "status reports, it does not clear";

    // Started after the store and status calls, so that it holds only the lines of
    // token_for_request.
    log::Capture capture;
    auto token = (*store)->token_for_request();
    // An expired token is not an error: the call succeeds and carries an empty optional.
    ASSERT_TRUE(token);
    if (c.kept) {
      EXPECT_EQ(token->value_or(""), "canary-token");
      EXPECT_TRUE(capture.lines().empty());
      EXPECT_TRUE(fs::exists(scratch.path() / "auth-store.json"));
    } else {
      EXPECT_FALSE(token->has_value());
      // Comparing the whole list demands exactly one line and also shows that the token is not in
      // it.
      EXPECT_EQ(capture.lines(),
                std::vector<std::string>{
                    "[bridge] stored bearer token expired, clearing local auth store"});
      EXPECT_FALSE(fs::exists(scratch.path() / "auth-store.json"));
      EXPECT_FALSE((*store)->status().has_token);
    }
  }
}

TEST(AuthStore, ExtractAndStoreFromJson) {
  ScratchDir scratch;
  auto store = AuthStore::open(scratch.path(), fixed_clock);
  ASSERT_TRUE(store);

  // A token without an expiry is not taken: the result is false, the JSON stays as it was and no
  // file is written.
  auto without = nlohmann::json::parse(R"({"user":{"token":"t"}})");
  EXPECT_EQ((*store)->extract_and_store_from_json(without), false);
  EXPECT_EQ(without.dump(), R"({"user":{"token":"t"}})");
  EXPECT_FALSE(fs::exists((*store)->file_path()));

  auto with =
      nlohmann::json::parse(R"({"data":{"token":"t","expires_at":"2030-01-01T00:00:00Z","id":2}})");
  // On success both values are cut out of the caller's JSON in place, so only "id" is left for
  // whoever receives it next.
  EXPECT_EQ((*store)->extract_and_store_from_json(with), true);
  EXPECT_EQ(with.dump(), R"({"data":{"id":2}})");
  EXPECT_EQ((*store)->token_for_request().value(), "t");
  EXPECT_TRUE(fs::exists((*store)->file_path()));
}

// The expiry may be arbitrary text, since unparsable ones are restored as they are, so it has to
// be escaped when put into JSON.
TEST(AuthStore, StatusTextEscapesTheExpiry) {
  AuthStoreStatus status{true, false, "a\"b\\c\n"};
  EXPECT_EQ(status.to_json_text(),
            R"({"hasToken":true,"hasValidToken":false,"expiresAt":"a\"b\\c\n"})");
}

}  // namespace
}  // namespace zorvi
