#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Runs zorvi-devserver as a child process for a test: starts it, waits for its ready line,
// keeps every line it prints, and stops it with SIGTERM when the test is done.
namespace zorvi::test {

struct DevServerPorts {
  int app = 0;
  int api = 0;
  int foreign = 0;
};

class DevServerProcess {
 public:
  // `args` are passed to the server after the port flags. With `ports` unset the server
  // listens on its default ports (the origins compiled into the development shell).
  static std::expected<std::unique_ptr<DevServerProcess>, std::string> start(
      std::vector<std::string> args = {}, std::optional<DevServerPorts> ports = std::nullopt,
      std::chrono::milliseconds ready_timeout = std::chrono::seconds(30));

  ~DevServerProcess();
  DevServerProcess(const DevServerProcess&) = delete;
  DevServerProcess& operator=(const DevServerProcess&) = delete;

  // Sends SIGTERM and waits for the exit (SIGKILL after `grace`). Returns the wait status.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(15));

  std::vector<std::string> lines() const;
  // Waits until a printed line contains `needle`; false on time-out or exit.
  bool wait_for_line(std::string_view needle, std::chrono::milliseconds timeout) const;

  const DevServerPorts& ports() const { return m_ports; }
  std::string app_origin() const;
  std::string api_origin() const;
  std::string foreign_origin() const;
  pid_t pid() const { return m_pid; }

 private:
  DevServerProcess() = default;
  void read_output(int fd);

  pid_t m_pid = -1;
  bool m_exited = false;
  int m_status = 0;
  DevServerPorts m_ports;
  std::thread m_reader;
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  std::vector<std::string> m_lines;
  bool m_eof = false;
};

// A loopback TCP port that was free a moment ago.
int free_loopback_port();
DevServerPorts free_loopback_ports();

// Paths fixed by the build.
std::string devserver_binary();
std::string test_ca_file();

}  // namespace zorvi::test
