#pragma once

// A TLS server on loopback that speaks HTTP/1.1 by hand, for tests of what a client does when a
// connection misbehaves: every accepted connection runs a script that reads requests and writes
// whatever bytes it likes, then closes cleanly or resets. It records each request with the
// connection it came on. Uses the build's test certificate, like loopback_server.hpp.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/ascii.hpp"

namespace zorvi::test {

struct RawRequest {
  int connection = 0;        // the accepted connection it came on, counted from 0
  std::string request_line;  // "GET /path HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;   // Content-Length bytes; chunked bodies are not read
  bool whole = true;  // false when only the head was read

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (zorvi::ascii::iequals(n, name))
        return v;
    }
    return std::nullopt;
  }
};

class RawTlsServer {
 public:
  class Connection {
   public:
    int index() const { return m_index; }

    enum class Read { Whole, HeadOnly };

    // Reads the next request, head and (unless told not to) body; nullopt once the peer has
    // closed or failed.
    std::optional<RawRequest> read_request(Read read = Read::Whole) {
      std::size_t head_end;
      while ((head_end = m_buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!fill())
          return std::nullopt;
      }
      RawRequest request;
      request.connection = m_index;
      std::string_view head(m_buffer.data(), head_end);
      std::size_t content_length = 0;
      for (bool first = true; !head.empty(); first = false) {
        const auto eol = head.find("\r\n");
        std::string_view line = head.substr(0, eol);
        head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 2);
        if (first) {
          request.request_line = line;
          continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
          continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
          value.remove_prefix(1);
        request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        if (zorvi::ascii::iequals(line.substr(0, colon), "content-length"))
          std::from_chars(value.data(), value.data() + value.size(), content_length);
      }
      m_buffer.erase(0, head_end + 4);
      if (read == Read::HeadOnly) {
        request.whole = false;
        m_server.record(request);
        return request;
      }
      while (m_buffer.size() < content_length) {
        if (!fill())
          return std::nullopt;
      }
      request.body = m_buffer.substr(0, content_length);
      m_buffer.erase(0, content_length);
      m_server.record(request);
      return request;
    }

    bool write(std::string_view bytes) {
      while (!bytes.empty()) {
        const int sent = SSL_write(m_ssl, bytes.data(), static_cast<int>(bytes.size()));
        if (sent <= 0)
          return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
      }
      return true;
    }

    // Ends the connection with a TCP reset instead of a TLS close_notify and a FIN.
    void reset() { m_reset = true; }

   private:
    friend class RawTlsServer;
    Connection(RawTlsServer& server, SSL* ssl, int index)
        : m_server(server), m_ssl(ssl), m_index(index) {}

    bool fill() {
      char chunk[16384];
      const int got = SSL_read(m_ssl, chunk, sizeof chunk);
      if (got <= 0)
        return false;
      m_buffer.append(chunk, static_cast<std::size_t>(got));
      return true;
    }

    RawTlsServer& m_server;
    SSL* m_ssl;
    int m_index;
    std::string m_buffer;
    bool m_reset = false;
  };

  // Runs on a thread of its own for every accepted connection; the connection closes when it
  // returns.
  using Script = std::function<void(Connection&)>;

  explicit RawTlsServer(Script script) : m_script(std::move(script)) {}
  ~RawTlsServer() { stop(); }
  RawTlsServer(const RawTlsServer&) = delete;
  RawTlsServer& operator=(const RawTlsServer&) = delete;

  // Listens on a free port of 127.0.0.1; false when TLS or the socket cannot be set up.
  bool start() {
    m_context.reset(SSL_CTX_new(TLS_server_method()));
    if (!m_context ||
        SSL_CTX_use_certificate_chain_file(m_context.get(), ZORVI_TEST_SERVER_CERT) != 1 ||
        SSL_CTX_use_PrivateKey_file(m_context.get(), ZORVI_TEST_SERVER_KEY, SSL_FILETYPE_PEM) !=
            1) {
      return false;
    }
    m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listener < 0)
      return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(m_listener, 16) != 0 ||
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return false;
    }
    m_port = ntohs(address.sin_port);
    m_acceptor = std::thread([this] { accept_loop(); });
    return true;
  }

  // Wakes the accept loop and every connection blocked in a read, and waits for them.
  void stop() {
    if (m_listener < 0)
      return;
    shutdown(m_listener, SHUT_RDWR);
    if (m_acceptor.joinable())
      m_acceptor.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(m_mutex);
      m_stopping = true;
      for (int fd : m_open)
        shutdown(fd, SHUT_RDWR);
      threads.swap(m_threads);
    }
    for (auto& thread : threads)
      thread.join();
    close(m_listener);
    m_listener = -1;
  }

  std::string origin() const { return "https://127.0.0.1:" + std::to_string(m_port); }

  int connections() const {
    std::lock_guard lock(m_mutex);
    return m_connections;
  }
  std::vector<RawRequest> requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
  }

 private:
  struct ContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
  };

  void accept_loop() {
    for (;;) {
      const int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED)
          continue;
        return;  // shut down by stop()
      }
      std::lock_guard lock(m_mutex);
      if (m_stopping) {
        close(fd);
        return;
      }
      m_open.insert(fd);
      const int index = m_connections++;
      m_threads.emplace_back([this, fd, index] { serve(fd, index); });
    }
  }

  void serve(int fd, int index) {
    // A peer that is gone makes a write fail with EPIPE instead of killing the test.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    SSL* ssl = SSL_new(m_context.get());
    bool reset = false;
    if (ssl && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) {
      Connection connection(*this, ssl, index);
      m_script(connection);
      reset = connection.m_reset;
      if (!reset)
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ERR_clear_error();
    if (reset) {
      linger abort{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    std::lock_guard lock(m_mutex);
    m_open.erase(fd);
    close(fd);
  }

  void record(RawRequest request) {
    std::lock_guard lock(m_mutex);
    m_requests.push_back(std::move(request));
  }

  Script m_script;
  std::unique_ptr<SSL_CTX, ContextFree> m_context;
  int m_listener = -1;
  int m_port = 0;
  std::thread m_acceptor;
  mutable std::mutex m_mutex;  // guards everything below
  bool m_stopping = false;
  std::set<int> m_open;
  std::vector<std::thread> m_threads;
  int m_connections = 0;
  std::vector<RawRequest> m_requests;
};

}  // namespace zorvi::test
