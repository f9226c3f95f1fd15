#include "origin_server.hpp"

#include <netinet/tcp.h>

#include "foundation/log.hpp"
#include "http_util.hpp"

namespace zorvi::devserver {
namespace {

// Enough workers that tests can hold many slow requests open at once.
constexpr size_t worker_count = 64;

}  // namespace

std::string_view origin_kind_name(OriginKind kind) {
  switch (kind) {
    case OriginKind::app:
      return "app";
    case OriginKind::api:
      return "api";
    case OriginKind::foreign:
      return "foreign";
  }
  return "?";
}

bool StopSignal::wait_for(std::chrono::milliseconds duration) {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, duration, [this] { return m_stopping; });
}

void StopSignal::trigger() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_changed.notify_all();
}

InflightCounter::Guard::Guard(InflightCounter& counter) : m_counter(counter) {
  std::lock_guard lock(m_counter.m_mutex);
  ++m_counter.m_current;
  m_counter.m_max = std::max(m_counter.m_max, m_counter.m_current);
}

InflightCounter::Guard::~Guard() {
  std::lock_guard lock(m_counter.m_mutex);
  --m_counter.m_current;
}

int InflightCounter::current() const {
  std::lock_guard lock(m_mutex);
  return m_current;
}

int InflightCounter::max() const {
  std::lock_guard lock(m_mutex);
  return m_max;
}

void InflightCounter::reset() {
  std::lock_guard lock(m_mutex);
  m_max = m_current;
}

OriginServer::OriginServer(OriginKind kind, const std::string& cert_file,
                           const std::string& key_file, std::string app_origin)
    : m_kind(kind),
      m_app_origin(std::move(app_origin)),
      m_server(std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str())) {
  m_server->new_task_queue = [] { return new httplib::ThreadPool(worker_count); };
  m_server->set_payload_max_length(512u * 1024 * 1024);
  m_server->set_keep_alive_timeout(2);
  // Clients such as the shell's connection pool reuse a connection for many requests; the
  // library's default of five per connection would force a new TLS handshake every fifth call.
  m_server->set_keep_alive_max_count(1000);
  // A client that holds a transfer while its reader lags keeps the connection: the library's
  // five seconds for a blocked write would cut it off.
  m_server->set_write_timeout(120, 0);
  // Plain SO_REUSEADDR: the library's default SO_REUSEPORT would let a second server (or a
  // test's own listener) share a port with this one and take some of its connections, and it
  // does not cover connections of other listeners still in TIME_WAIT.
  m_server->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    // Small answers go out at once instead of waiting for the client's delayed ACK; accepted
    // sockets inherit the option.
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
  });
  if (m_kind != OriginKind::app) {
    m_server->set_default_headers({
        {"Access-Control-Allow-Origin", m_app_origin},
        {"Access-Control-Allow-Credentials", "true"},
        {"Access-Control-Expose-Headers", "Content-Length, Content-Disposition, Location"},
        {"Vary", "Origin"},
    });
  }
  m_server->set_pre_routing_handler(
      [this](const httplib::Request& request, httplib::Response& response) {
        return on_request(request, response);
      });
}

OriginServer::~OriginServer() {
  stop();
}

bool OriginServer::valid() const {
  return m_server->is_valid();
}

bool OriginServer::bind(int port) {
  return m_server->bind_to_port("127.0.0.1", port);
}

void OriginServer::start() {
  m_thread = std::thread([this] { m_server->listen_after_bind(); });
}

void OriginServer::stop() {
  m_server->stop();
  if (m_thread.joinable())
    m_thread.join();
}

httplib::Server::Handler OriginServer::counted(httplib::Server::Handler handler) {
  return [this, handler = std::move(handler)](const httplib::Request& request,
                                              httplib::Response& response) {
    InflightCounter::Guard guard(m_inflight);
    handler(request, response);
  };
}

httplib::Server::HandlerResponse OriginServer::on_request(const httplib::Request& request,
                                                          httplib::Response& response) {
  auto header_or_dash = [&](const char* name) {
    return request.has_header(name) ? escape_for_log(request.get_header_value(name))
                                    : std::string("-");
  };
  log::line("[devserver] ", origin_kind_name(m_kind), " ", escape_for_log(request.method), " ",
            escape_for_log(request.path), " origin=", header_or_dash("Origin"),
            " ua=", header_or_dash("User-Agent"),
            " auth=", request.has_header("Authorization") ? "yes" : "no");

  // The server library would parse multipart bodies into a map keyed by field name, losing
  // the raw bytes and the part order. A leading space hides the type from it (parsed header
  // values never start with one); request_content_type() trims it off again.
  auto& headers = const_cast<httplib::Request&>(request).headers;
  if (auto it = headers.find("Content-Type");
      it != headers.end() && it->second.starts_with("multipart/")) {
    it->second = " " + it->second;
  }

  if (m_kind != OriginKind::app && request.method == "OPTIONS" &&
      request.has_header("Access-Control-Request-Method")) {
    // A CORS preflight: allow whatever the app origin asks for.
    response.status = 204;
    response.set_header("Access-Control-Allow-Methods",
                        request.get_header_value("Access-Control-Request-Method"));
    if (request.has_header("Access-Control-Request-Headers")) {
      response.set_header("Access-Control-Allow-Headers",
                          request.get_header_value("Access-Control-Request-Headers"));
    }
    response.set_header("Access-Control-Max-Age", "600");
    return httplib::Server::HandlerResponse::Handled;
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

}  // namespace zorvi::devserver
