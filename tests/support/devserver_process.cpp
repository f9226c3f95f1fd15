/*
 * Spawns the server with its stdout on a pipe, while a reader thread turns what arrives into lines
 * that a test can wait for or copy. That thread and the callers share the line list and the
 * end-of-output flag under one mutex, and each change wakes the waiters. A successful start
 * returns only after the ready line; stop reaps the child first and joins the reader second, so
 * the collected output is complete once it returns. The remaining helpers pick loopback ports and
 * build paths and origins.
 */
#include "devserver_process.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>

extern char** environ;

namespace zorvi::test {

std::string devserver_binary() {
  return ZORVI_TEST_DEVSERVER_BIN;
}
std::string test_ca_file() {
  return ZORVI_TEST_PKI_DIR "/ca.pem";
}

int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0)
    return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  // The zeroed sin_port lets the kernel choose a free port, and getsockname writes that choice
  // back into address. If either call fails, port stays 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

DevServerPorts free_loopback_ports() {
  // Never the fixed development ports: tests holding the loopback_ports lock run a server on
  // them at the same time.
  auto fixed = [](int port) {
    return port == ZORVI_TEST_APP_PORT || port == ZORVI_TEST_API_PORT ||
           port == ZORVI_TEST_FOREIGN_PORT;
  };
  DevServerPorts ports;
  // Distinct ports: the kernel may hand the same free port out twice in a row.
  do {
    ports = {free_loopback_port(), free_loopback_port(), free_loopback_port()};
  } while (ports.app == ports.api || ports.api == ports.foreign || ports.app == ports.foreign ||
           fixed(ports.app) || fixed(ports.api) || fixed(ports.foreign));
  return ports;
}

std::expected<std::unique_ptr<DevServerProcess>, std::string> DevServerProcess::start(
    std::vector<std::string> args, std::optional<DevServerPorts> ports,
    std::chrono::milliseconds ready_timeout) {
  std::unique_ptr<DevServerProcess> process(new DevServerProcess());
  std::vector<std::string> argv = {devserver_binary()};
  if (ports) {
    process->m_ports = *ports;
    for (auto [flag, port] : {std::pair{"--app-port", ports->app},
                              {"--api-port", ports->api},
                              {"--foreign-port", ports->foreign}}) {
      argv.push_back(flag);
      argv.push_back(std::to_string(port));
    }
  } else {
    process->m_ports = {ZORVI_TEST_APP_PORT, ZORVI_TEST_API_PORT, ZORVI_TEST_FOREIGN_PORT};
  }
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  // raw points into the strings of argv, so it is filled after the last insertion; a later
  // reallocation would leave its pointers dangling.
  for (auto& arg : argv)
    raw.push_back(arg.data());
  raw.push_back(nullptr);

  int pipe_fds[2];
  // O_CLOEXEC keeps the original pipe descriptors out of the child, while the copy that dup2 puts
  // on its stdout stays open. The parent must close its own write end after the spawn, or the
  // reader would not see the end of the output.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
    return std::unexpected("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  int error = posix_spawn(&process->m_pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (error != 0) {
    ::close(pipe_fds[0]);
    return std::unexpected("cannot start " + argv[0]);
  }
  int read_fd = pipe_fds[0];
  // The thread holds a raw pointer to the object. That works because the object lives on the heap,
  // cannot be copied or moved, and joins the thread in its destructor.
  process->m_reader = std::thread([p = process.get(), read_fd] { p->read_output(read_fd); });
  if (!process->wait_for_line("[devserver] ready", ready_timeout)) {
    process->stop();
    return std::unexpected("the development server did not become ready");
  }
  return process;
}

DevServerProcess::~DevServerProcess() {
  stop();
}

void DevServerProcess::read_output(int fd) {
  FILE* stream = ::fdopen(fd, "r");
  char* buffer = nullptr;
  size_t capacity = 0;
  ssize_t length;
  while ((length = ::getline(&buffer, &capacity, stream)) > 0) {
    std::string line(buffer, static_cast<size_t>(length));
    if (line.ends_with('\n'))
      line.pop_back();
    // Shown in the test's own output, so a failing run tells what the server saw.
    std::cout << line << std::endl;
    std::lock_guard lock(m_mutex);
    m_lines.push_back(std::move(line));
    m_changed.notify_all();
  }
  std::free(buffer);
  ::fclose(stream);
  // The end of the output has to wake the waiters too, or they would sleep until their time-out
  // for a line that can no longer come.
  std::lock_guard lock(m_mutex);
  m_eof = true;
  m_changed.notify_all();
}

int DevServerProcess::stop(std::chrono::milliseconds grace) {
  // A second call skips the signal, because the system may reuse a pid once it is reaped, and
  // returns the stored status.
  if (m_pid > 0 && !m_exited) {
    ::kill(m_pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + grace;
    while (true) {
      pid_t done = ::waitpid(m_pid, &m_status, WNOHANG);
      if (done == m_pid || done < 0)
        break;
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &m_status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m_exited = true;
  }
  if (m_reader.joinable())
    m_reader.join();
  return m_status;
}

std::vector<std::string> DevServerProcess::lines() const {
  std::lock_guard lock(m_mutex);
  return m_lines;
}

bool DevServerProcess::wait_for_line(std::string_view needle,
                                     std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_mutex);
  // The wait ends on a match, at the end of the output or on time-out. The search afterwards,
  // still under the lock, tells a match from a server that exited without printing the line.
  return m_changed.wait_for(lock, timeout, [&] {
    for (const auto& line : m_lines) {
      if (line.find(needle) != std::string::npos)
        return true;
    }
    return m_eof;
  }) && std::any_of(m_lines.begin(), m_lines.end(), [&](const std::string& line) {
           return line.find(needle) != std::string::npos;
         });
}

std::string DevServerProcess::app_origin() const {
  return "https://127.0.0.1:" + std::to_string(m_ports.app);
}
std::string DevServerProcess::api_origin() const {
  return "https://127.0.0.1:" + std::to_string(m_ports.api);
}
std::string DevServerProcess::foreign_origin() const {
  return "https://127.0.0.1:" + std::to_string(m_ports.foreign);
}

}  // namespace zorvi::test
