#pragma once

// Debian's nginx as a production-shaped API origin for a test: TLS with the test certificate,
// HTTP/2 and HTTP/1.1, gzip (and brotli where installed) for JSON and text, in front of an
// upstream HTTPS server. nginx-origin.sh writes the configuration into the test's own prefix and
// becomes nginx; this class runs it as a child on a free loopback port, reads its access log
// and stops it by its PID.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zorvi::test {

// One line of the access log (the "origin" format of nginx-origin.sh).
struct NginxAccess {
  std::uint64_t connection = 0;  // nginx's serial number of the connection
  std::uint64_t connection_requests = 0;
  std::string protocol;  // "HTTP/2.0", "HTTP/1.1"
  int status = 0;
  std::uint64_t request_length = 0;
  std::uint64_t bytes_sent = 0;       // head and body as sent, compressed
  std::uint64_t body_bytes_sent = 0;  // body as sent, compressed
  std::string content_encoding;       // "-" for none
  std::string client;                 // "engine" (the shell's User-Agent) or "other"
  std::string request;                // the request line
};

class NginxOrigin {
 public:
  // `dir` is the prefix (created); `upstream` an https origin; `pki_dir` holds server.pem and
  // server.key; `script` is tests/support/nginx-origin.sh.
  static std::expected<std::unique_ptr<NginxOrigin>, std::string> start(
      const std::filesystem::path& dir, const std::string& upstream, const std::string& pki_dir,
      const std::string& script) {
    std::unique_ptr<NginxOrigin> origin(new NginxOrigin());
    origin->m_dir = dir;
    origin->m_port = free_port();
    if (origin->m_port == 0)
      return std::unexpected("no free loopback port");
    const std::string port = std::to_string(origin->m_port);
    const std::string prefix = dir.string();
    origin->m_pid = ::fork();
    if (origin->m_pid < 0)
      return std::unexpected("fork failed");
    if (origin->m_pid == 0) {
      ::execl("/bin/bash", "bash", script.c_str(), prefix.c_str(), port.c_str(), upstream.c_str(),
              pki_dir.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Ready when the port takes connections: the master binds it before its worker starts,
    // and the worker then takes what waits.
    for (int i = 0; i < 400; ++i) {
      int status = 0;
      if (::waitpid(origin->m_pid, &status, WNOHANG) == origin->m_pid) {
        origin->m_pid = -1;
        return std::unexpected("nginx exited at start: " + read(dir / "error.log"));
      }
      if (accepts(origin->m_port))
        return origin;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return std::unexpected("nginx did not listen within 10 s: " + read(dir / "error.log"));
  }

  ~NginxOrigin() { stop(); }
  NginxOrigin(const NginxOrigin&) = delete;
  NginxOrigin& operator=(const NginxOrigin&) = delete;

  // SIGTERM to nginx's own master process, which ends its worker; SIGKILL after 10 s.
  void stop() {
    if (m_pid <= 0)
      return;
    ::kill(m_pid, SIGTERM);
    for (int i = 0; i < 400; ++i) {
      int status = 0;
      if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }

  std::string origin() const { return "https://127.0.0.1:" + std::to_string(m_port); }
  int port() const { return m_port; }
  pid_t pid() const { return m_pid; }

  // Every request logged so far, in order.
  std::vector<NginxAccess> access_log() const {
    std::vector<NginxAccess> out;
    std::ifstream in(m_dir / "access.log");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      NginxAccess a;
      fields >> a.connection >> a.connection_requests >> a.protocol >> a.status >>
          a.request_length >> a.bytes_sent >> a.body_bytes_sent >> a.content_encoding >> a.client;
      const auto quote = line.find('"');
      if (!fields || quote == std::string::npos)
        continue;
      a.request = line.substr(quote + 1, line.size() - quote - 2);
      out.push_back(std::move(a));
    }
    return out;
  }

 private:
  NginxOrigin() = default;

  static int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
      return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
  }

  static bool accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
      return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool connected =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
  }

  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::filesystem::path m_dir;
  int m_port = 0;
  pid_t m_pid = -1;
};

}  // namespace zorvi::test
