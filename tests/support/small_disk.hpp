#pragma once

// A small disk for tests of what a full disk does: a 64 KiB tmpfs mounted in a child process's
// own mount namespace, so nothing outside the test sees it. Needs root; skips otherwise.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

namespace zorvi::testing {

// Runs `check` in a child process whose own mount namespace has a 64 KiB tmpfs on `folder`;
// what it returns (empty when all is well) is the test's failure.
inline void on_small_disk(const std::filesystem::path& folder,
                          const std::function<std::string(const std::filesystem::path&)>& check) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "mounting a small disk needs root";
  std::filesystem::create_directories(folder);
  const auto verdict = folder.parent_path() / "verdict";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string result;
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k") != 0) {
      result = std::string("cannot mount a small disk: ") + std::strerror(errno);
    } else {
      result = check(folder);
    }
    std::ofstream(verdict) << result;
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  std::ifstream in(verdict);
  std::string result((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(result, "");
}

// Fills the file system of `folder` to the last byte.
inline void fill_disk(const std::filesystem::path& folder) {
  std::ofstream out(folder / "filler", std::ios::binary);
  const std::string block(4096, 'x');
  while (out.write(block.data(), static_cast<std::streamsize>(block.size())))
    out.flush();
  out.clear();
  out.close();
}

}  // namespace zorvi::testing
