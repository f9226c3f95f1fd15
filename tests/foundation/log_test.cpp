/*
 * Checks the log module two ways: through the process's real standard output, redirected to a file
 * at descriptor level and read back once the writers have ended, and through log::Capture, which
 * collects lines in memory. The capture tests compare whole lines, so prefix, text and escaping
 * are checked together.
 */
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
    // Flushed first so that text already buffered goes to the old output and not into the file.
    std::fflush(stdout);
    m_saved = dup(STDOUT_FILENO);
    FILE* file = std::fopen(path.c_str(), "w");
    // Descriptor 1 now refers to the open file itself, so closing the FILE afterwards leaves the
    // redirect working.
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
    // Declared after redirect and so destroyed before it: the jthreads join first, and only then
    // is standard output restored.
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
    // Index 7 is the first payload byte after "[test] "; each thread repeats one letter, so a
    // different byte means two writers interleaved.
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

TEST(Log, EscapedTextCannotSplitOrRecolourALine) {
  struct Case {
    std::string name;
    std::string text;
    std::string shown;
  };
  // Valid UTF-8 passes through, while control characters and malformed sequences become \xNN byte
  // by byte. C1 controls are escaped even when well encoded: U+009B gives \xC2\x9B.
  const std::vector<Case> cases = {
      {"plain", "GET /notes?q=1", "GET /notes?q=1"},
      {"line feed", "multi\nline", "multi\\x0Aline"},
      {"carriage return", "a\r\nforged", "a\\x0D\\x0Aforged"},
      {"colour sequence", "\x1b[31mred\x1b[0m", "\\x1B[31mred\\x1B[0m"},
      {"nul", std::string("a\0b", 3), "a\\x00b"},
      {"tab and delete", "a\tb\x7f", "a\\x09b\\x7F"},
      {"backslash stays", "C:\\x41\\n", "C:\\x41\\n"},
      {"utf-8 stays", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"stray continuation byte", "a\x9b[31m", "a\\x9B[31m"},
      {"c1 control as utf-8",
       "a\xc2\x9b"
       "31m\xc2\x85z",
       "a\\xC2\\x9B31m\\xC2\\x85z"},
      {"truncated sequence", "\xe2\x82", "\\xE2\\x82"},
      {"overlong slash", "\xc0\xaf", "\\xC0\\xAF"},
      {"surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
  };
  for (const Case& c : cases) {
    log::Capture capture;
    log::line("[test] ", log::escaped(c.text));
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"[test] " + c.shown}) << c.name;
  }
}

}  // namespace
}  // namespace zorvi
