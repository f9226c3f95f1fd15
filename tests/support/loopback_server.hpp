#pragma once

// An in-process HTTPS server on loopback for the proxy tests, built on cpp-httplib with the
// build's test certificate. It records every request it receives, exactly as it arrived, and
// counts the requests that are inside a handler at the same time.

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#error "link PkgConfig::cpp-httplib, which defines CPPHTTPLIB_OPENSSL_SUPPORT"
#endif
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/ascii.hpp"

namespace zorvi::test {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  httplib::MultipartFormDataItems parts;

  std::vector<std::string> values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) {
      if (zorvi::ascii::iequals(n, name)) {
        out.push_back(v);
      }
    }
    return out;
  }
  std::optional<std::string> header(std::string_view name) const {
    auto all = values(name);
    if (all.empty())
      return std::nullopt;
    return all.front();
  }
};

class LoopbackServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Port 0 picks a free port.
  enum class Tls { Yes, No };

  // Port 0 picks a free port. Plain HTTP only for tests of scheme changes.
  explicit LoopbackServer(int port = 0, Tls tls = Tls::Yes)
      : m_server(tls == Tls::Yes
                     ? std::unique_ptr<httplib::Server>(std::make_unique<httplib::SSLServer>(
                           ZORVI_TEST_SERVER_CERT, ZORVI_TEST_SERVER_KEY))
                     : std::make_unique<httplib::Server>()),
        m_requested_port(port),
        m_scheme(tls == Tls::Yes ? "https" : "http") {
    // Plain SO_REUSEADDR: cpp-httplib's default SO_REUSEPORT would let this server share a
    // fixed port with another process's listener, which then gets some of the connections.
    m_server->set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    // Enough workers for idle keep-alive connections and many requests at once.
    m_server->new_task_queue = [] { return new httplib::ThreadPool(48); };
  }

  ~LoopbackServer() { stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Registers a handler for every common method on the pattern. Call before start().
  LoopbackServer& on(const std::string& pattern, Handler handler) {
    auto wrapped = [this, handler](const httplib::Request& req, httplib::Response& res) {
      record(req);
      enter();
      handler(req, res);
      leave();
    };
    m_server->Get(pattern, wrapped);
    m_server->Post(pattern, wrapped);
    m_server->Put(pattern, wrapped);
    m_server->Patch(pattern, wrapped);
    m_server->Delete(pattern, wrapped);
    m_server->Options(pattern, wrapped);
    return *this;
  }

  httplib::Server& raw() { return *m_server; }

  // Binds and serves on a thread of its own; returns false when the port cannot be bound.
  bool start() {
    if (m_requested_port == 0) {
      m_port = m_server->bind_to_any_port("127.0.0.1");
      if (m_port <= 0)
        return false;
    } else {
      if (!m_server->bind_to_port("127.0.0.1", m_requested_port))
        return false;
      m_port = m_requested_port;
    }
    // The socket is listening once bound; connections wait in its backlog until the accept
    // loop runs.
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // cpp-httplib's stop() does nothing until the accept loop has marked itself running, and
    // that loop then waits in accept() for ever: a test that ends at once would hang in stop().
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!m_server->is_running() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::yield();
    return m_server->is_running();
  }

  void stop() {
    if (m_thread.joinable()) {
      m_server->stop();
      m_thread.join();
    }
  }

  int port() const { return m_port; }
  std::string origin() const { return m_scheme + "://127.0.0.1:" + std::to_string(m_port); }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
  }
  void clear() {
    std::lock_guard lock(m_mutex);
    m_requests.clear();
    m_max_in_flight = 0;
  }
  int max_in_flight() const {
    std::lock_guard lock(m_mutex);
    return m_max_in_flight;
  }

  // Blocks a handler until `count` handlers are inside at once, or until the bound runs out;
  // returns whether the count was reached.
  bool wait_for_in_flight(int count, std::chrono::milliseconds bound) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, bound, [&] { return m_max_in_flight >= count; });
  }

 private:
  void record(const httplib::Request& req) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    for (const auto& [name, value] : req.headers) {
      // cpp-httplib adds these for its own bookkeeping; they did not come from the client.
      if (name == "LOCAL_ADDR" || name == "LOCAL_PORT" || name == "REMOTE_ADDR" ||
          name == "REMOTE_PORT") {
        continue;
      }
      r.headers.emplace_back(name, value);
    }
    r.body = req.body;
    for (const auto& [name, part] : req.files)
      r.parts.push_back(part);
    std::lock_guard lock(m_mutex);
    m_requests.push_back(std::move(r));
  }
  void enter() {
    std::lock_guard lock(m_mutex);
    m_max_in_flight = std::max(m_max_in_flight, ++m_in_flight);
    m_changed.notify_all();
  }
  void leave() {
    std::lock_guard lock(m_mutex);
    --m_in_flight;
  }

  std::unique_ptr<httplib::Server> m_server;
  int m_requested_port = 0;
  std::string m_scheme;
  int m_port = 0;
  std::thread m_thread;
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<RecordedRequest> m_requests;
  int m_in_flight = 0;
  int m_max_in_flight = 0;
};

}  // namespace zorvi::test
