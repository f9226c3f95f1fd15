#pragma once

// Loopback HTTPS servers for the real-WebKit runtime tests, and a runner that starts a
// Casement application and fails on a time-out instead of hanging.

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "casement/core/builder.hpp"

namespace casement_test {

// Serves fixed pages and records what pages POST to /report.
class PageServer {
 public:
  PageServer(int port, std::map<std::string, std::string> pages);
  ~PageServer();
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(m_port); }
  std::vector<std::string> reports() const;
  // Called on the server thread with each report.
  void on_report(std::function<void(const std::string&)> handler);

 private:
  int m_port;
  std::map<std::string, std::string> m_pages;
  std::unique_ptr<httplib::SSLServer> m_server;
  std::thread m_thread;
  mutable std::mutex m_mutex;
  std::vector<std::string> m_reports;
  std::function<void(const std::string&)> m_handler;
};

// Builds and runs the application. A time-out ends it with exit code 124.
int run_app(casement::Builder builder, casement::AppConfig config, int timeout_seconds = 60,
            std::vector<std::string> argv = {"casement-webkit-test"});

casement::AppConfig base_config(std::string identifier, std::string app_origin);

// The "report" command a test page ends with: keeps its arguments in `report` and ends the
// application. False for any other command. The application needs the process plugin.
bool take_report(casement::AppHandle& app, casement::Invocation& call, casement::Json& report);

}  // namespace casement_test
