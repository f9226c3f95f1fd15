// A second launch hands its arguments to the running instance and ends; the running one shows
// its main window and receives the deep link. Needs a session bus and a display.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
      return;
    m_pid = fork();
    if (m_pid == 0) {
      dup2(pipe_fds[1], STDOUT_FILENO);
      close(pipe_fds[0]);
      close(pipe_fds[1]);
      std::vector<char*> argv;
      for (auto& arg : args)
        argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(pipe_fds[1]);
    m_out = pipe_fds[0];
  }
  ~Child() {
    if (m_pid > 0 && !m_status) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    if (m_out >= 0)
      close(m_out);
  }

  // Reads output until a line contains `needle`, the output ends, or the deadline passes.
  bool read_until(const std::string& needle, Clock::time_point deadline) {
    for (;;) {
      if (m_text.find(needle) != std::string::npos)
        return true;
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || m_out < 0)
        return false;
      pollfd fd{m_out, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left)) <= 0)
        return false;
      char buffer[4096];
      auto n = read(m_out, buffer, sizeof buffer);
      if (n <= 0) {
        close(m_out);
        m_out = -1;
        return m_text.find(needle) != std::string::npos;
      }
      m_text.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // Waits for the end of the output, then for the exit status.
  std::optional<int> wait_exit(Clock::time_point deadline) {
    read_until("\x01never\x01", deadline);
    if (m_out >= 0)
      return std::nullopt;  // still writing: the deadline passed
    int status = 0;
    if (waitpid(m_pid, &status, 0) != m_pid)
      return std::nullopt;
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return m_status;
  }

  const std::string& text() const { return m_text; }

 private:
  pid_t m_pid = -1;
  int m_out = -1;
  std::string m_text;
  std::optional<int> m_status;
};

TEST(SingleInstance, SecondLaunchHandsOverAndEnds) {
  auto deadline = Clock::now() + std::chrono::seconds(90);
  Child first({CASEMENT_SINGLE_INSTANCE_DRIVER});
  ASSERT_TRUE(first.read_until("ready\n", deadline)) << first.text();

  Child second({CASEMENT_SINGLE_INSTANCE_DRIVER, "zorvi://open/settings"});
  auto second_status = second.wait_exit(deadline);
  ASSERT_TRUE(second_status.has_value()) << "the second launch did not end";
  EXPECT_EQ(*second_status, 0);
  EXPECT_EQ(second.text().find("ready"), std::string::npos) << second.text();
  // The first may already have ended: it exits once it has the hand-over and its link, which
  // can come before the second launch's own exit. Its status and lines below show it served.

  ASSERT_TRUE(first.read_until("deep link: zorvi://open/settings\n", deadline)) << first.text();
  auto first_status = first.wait_exit(deadline);
  ASSERT_TRUE(first_status.has_value()) << first.text();
  EXPECT_EQ(*first_status, 0);
  EXPECT_NE(first.text().find("second launch: " CASEMENT_SINGLE_INSTANCE_DRIVER
                              " zorvi://open/settings in "),
            std::string::npos)
      << first.text();
  EXPECT_NE(first.text().find("main shown\n"), std::string::npos) << first.text();
}

TEST(SingleInstance, RestartStartsTheApplicationAgain) {
  auto deadline = Clock::now() + std::chrono::seconds(90);
  auto marker = std::string(testing::TempDir()) + "casement-restart-" + std::to_string(getpid());
  std::remove(marker.c_str());
  Child app({CASEMENT_SINGLE_INSTANCE_DRIVER, "--restart-marker=" + marker});
  auto status = app.wait_exit(deadline);
  ASSERT_TRUE(status.has_value()) << app.text();
  // The same process image ran twice: once to restart, once to exit with the code asked for.
  EXPECT_EQ(*status, 3) << app.text();
  // The driver's own lines; the runtime logs lines of its own between them.
  std::string driver_lines;
  std::istringstream lines(app.text());
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("[casement] "))
      driver_lines += line + "\n";
  }
  EXPECT_EQ(driver_lines, "ready\nready\nrestarted\n") << app.text();
  std::remove(marker.c_str());
}

}  // namespace
