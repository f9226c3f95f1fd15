#include "foundation/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace zorvi {
namespace {

// Points the process's standard output at a file for the life of the object.
class StdoutToFile {
 public:
  explicit StdoutToFile(const std::string& path) {
    std::fflush(stdout);
    m_saved = dup(STDOUT_FILENO);
    FILE* file = std::fopen(path.c_str(), "w");
    dup2(fileno(file), STDOUT_FILENO);
    std::fclose(file);
  }
  ~StdoutToFile() {
    std::fflush(stdout);
    dup2(m_saved, STDOUT_FILENO);
    close(m_saved);
  }

 private:
  int m_saved;
};

TEST(Log, LinesFromManyThreadsArriveWholeOnStandardOutput) {
  constexpr int threads = 8;
  constexpr int per_thread = 200;
  const std::string path = ::testing::TempDir() + "log_test_stdout.txt";
  {
    StdoutToFile redirect(path);
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([t] {
        const std::string payload(512, static_cast<char>('a' + t));
        for (int i = 0; i < per_thread; ++i)
          log::line("[test] ", payload);
      });
    }
  }

  std::ifstream in(path);
  std::string l;
  int count = 0;
  while (std::getline(in, l)) {
    ++count;
    ASSERT_EQ(l.size(), 7u + 512u) << "a line was split or merged";
    ASSERT_EQ(l.substr(0, 7), "[test] ");
    EXPECT_EQ(l.find_first_not_of(l[7], 7), std::string::npos) << "a line mixes two writers";
  }
  EXPECT_EQ(count, threads * per_thread);
}

TEST(Log, CaptureRecordsLinesWithoutTheLineFeed) {
  log::Capture capture;
  log::line("[bridge] ", "hello");
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"[bridge] hello"});
  EXPECT_TRUE(capture.contains("hello"));
}

}  // namespace
}  // namespace zorvi
