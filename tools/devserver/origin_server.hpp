#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace zorvi::devserver {

enum class OriginKind { app, api, foreign };

std::string_view origin_kind_name(OriginKind kind);

// Lets long waits (the delay endpoint) end early when the server shuts down.
class StopSignal {
 public:
  // Waits up to `duration`; true when the server is stopping.
  bool wait_for(std::chrono::milliseconds duration);
  void trigger();

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_stopping = false;
};

// Requests being handled right now and the most seen at once since the last reset.
class InflightCounter {
 public:
  class Guard {
   public:
    explicit Guard(InflightCounter& counter);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    InflightCounter& m_counter;
  };

  int current() const;
  int max() const;
  void reset();

 private:
  mutable std::mutex m_mutex;
  int m_current = 0;
  int m_max = 0;
};

// One HTTPS origin on loopback: the TLS server, its request log line, CORS for the app
// origin (API and foreign origins), and its in-flight counter.
class OriginServer {
 public:
  OriginServer(OriginKind kind, const std::string& cert_file, const std::string& key_file,
               std::string app_origin);
  ~OriginServer();
  OriginServer(const OriginServer&) = delete;
  OriginServer& operator=(const OriginServer&) = delete;

  bool valid() const;
  // Binds and listens on 127.0.0.1; connections queue until start().
  bool bind(int port);
  void start();
  void stop();

  OriginKind kind() const { return m_kind; }
  httplib::Server& http() { return *m_server; }
  InflightCounter& inflight() { return m_inflight; }

  // Wraps a handler so that it counts as in flight while it runs.
  httplib::Server::Handler counted(httplib::Server::Handler handler);

 private:
  httplib::Server::HandlerResponse on_request(const httplib::Request& request,
                                              httplib::Response& response);

  OriginKind m_kind;
  std::string m_app_origin;
  std::unique_ptr<httplib::SSLServer> m_server;
  InflightCounter m_inflight;
  std::thread m_thread;
};

}  // namespace zorvi::devserver
