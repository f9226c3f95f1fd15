// The token file under injected faults: each system call of a write fails, or the process dies
// just before it. Afterwards the file is absent, the old whole record or the new whole record,
// and once the store is opened again nothing else is left in the folder.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "bridge/auth_store.hpp"
#include "scratch_dir.hpp"

extern char** environ;

namespace zorvi {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::ScratchDir;

const StoredAuthTokens old_record{"old-token", "2030-01-01T00:00:00Z"};
const StoredAuthTokens new_record{"new-token", "2031-01-01T00:00:00Z"};

std::string file_text(const StoredAuthTokens& record) {
  return "{\n  \"accessToken\": \"" + record.access_token + "\",\n  \"expiresAt\": \"" +
         record.expires_at + "\"\n}";
}

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct Outcome {
  bool exited = false;
  int code = -1;
  bool killed = false;
};

// Runs the driver with the fault library preloaded; waits for it to end.
Outcome store_with_fault(const fs::path& folder, const std::string& step, const std::string& mode) {
  std::vector<std::string> env = {
      "LD_PRELOAD=" ZORVI_FAULT_LIBRARY, "ZORVI_FAULT_STEP=" + step, "ZORVI_FAULT_MODE=" + mode,
      // A sanitizer runtime need not come first when the fault library is preloaded.
      "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
  std::vector<std::string> args = {ZORVI_TOKEN_FILE_DRIVER, folder.string(),
                                   new_record.access_token, new_record.expires_at};
  auto pointers = [](std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& text : texts)
      out.push_back(text.data());
    out.push_back(nullptr);
    return out;
  };
  auto argv = pointers(args);
  auto envp = pointers(env);
  pid_t pid = 0;
  Outcome outcome;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) {
    ADD_FAILURE() << "cannot start the driver";
    return outcome;
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) {
    ADD_FAILURE() << "waitpid failed";
    return outcome;
  }
  outcome.exited = WIFEXITED(status);
  outcome.code = outcome.exited ? WEXITSTATUS(status) : -1;
  outcome.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  return outcome;
}

TEST(TokenFileFaults, NothingButTheOldOrTheNewWholeRecordIsEverLeft) {
  struct Case {
    std::string step;
    std::string mode;
    bool with_old_record;
    bool new_record_expected;  // the step comes after the record is in place
  };
  std::vector<Case> cases;
  for (const char* step : {"open", "fchmod", "write", "fsync", "close", "rename"}) {
    for (const char* mode : {"fail", "kill"}) {
      for (bool with_old : {true, false})
        cases.push_back({step, mode, with_old, false});
    }
  }
  for (bool with_old : {true, false})
    cases.push_back({"after-rename", "kill", with_old, true});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " at " + c.step + (c.with_old_record ? ", old record" : ", no record"));
    ScratchDir scratch;
    const fs::path folder = scratch.path() / "data";
    const fs::path file = folder / "auth-store.json";
    {
      auto store = AuthStore::open(folder);
      ASSERT_TRUE(store);
      if (c.with_old_record) {
        ASSERT_TRUE((*store)->store(old_record));
      }
    }

    const Outcome outcome = store_with_fault(folder, c.step, c.mode);
    if (c.mode == "fail") {
      // The failure is reported, and nothing of the new record stays behind.
      EXPECT_TRUE(outcome.exited && outcome.code == 1) << outcome.code;
      EXPECT_EQ(entries(folder), c.with_old_record ? std::vector<std::string>{"auth-store.json"}
                                                   : std::vector<std::string>{});
    } else {
      EXPECT_TRUE(outcome.killed);
    }

    // Start-up: a temporary file a killed write left is removed; the record is whole.
    auto reopened = AuthStore::open(folder);
    ASSERT_TRUE(reopened);
    const bool expect_file = c.new_record_expected || c.with_old_record;
    EXPECT_EQ(entries(folder), expect_file ? std::vector<std::string>{"auth-store.json"}
                                           : std::vector<std::string>{});
    if (expect_file) {
      const auto& record = c.new_record_expected ? new_record : old_record;
      EXPECT_EQ(read_bytes(file), file_text(record));
      EXPECT_EQ((*reopened)->status().expires_at, record.expires_at);
    }

    // Signing out leaves an empty folder.
    ASSERT_TRUE((*reopened)->clear());
    EXPECT_EQ(entries(folder), std::vector<std::string>{});
  }
}

TEST(TokenFileFaults, ClearRemovesAStaleTemporaryFile) {
  ScratchDir scratch;
  auto store = AuthStore::open(scratch.path());
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->store(old_record));
  testing::write_bytes(scratch.path() / "auth-store.tmp", file_text(new_record));
  ASSERT_TRUE((*store)->clear());
  EXPECT_EQ(entries(scratch.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace zorvi
