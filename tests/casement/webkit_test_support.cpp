/*
 * Serves test pages over TLS on loopback and runs an app against them until a page reports or time
 * runs out. A PageServer answers on threads of its own and collects what is posted to `/report`,
 * while run_app blocks its caller in the app's loop. Pages with IPC finish through take_report,
 * which exits with 0. A failed build gives -1 and a time-out 124, so a test can judge the run by
 * its exit code.
 */
#include "webkit_test_support.hpp"

#include <gio/gio.h>

#include <gtest/gtest.h>

namespace casement_test {

PageServer::PageServer(int port, std::map<std::string, std::string> pages)
    : m_port(port), m_pages(std::move(pages)) {
  m_server = std::make_unique<httplib::SSLServer>(CASEMENT_TEST_PKI_DIR "/server.pem",
                                                  CASEMENT_TEST_PKI_DIR "/server.key");
  m_server->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    auto it = m_pages.find(request.path);
    if (it == m_pages.end()) {
      response.status = 404;
      return;
    }
    response.set_content(it->second, "text/html; charset=utf-8");
  });
  m_server->Post("/report", [this](const httplib::Request& request, httplib::Response& response) {
    std::function<void(const std::string&)> handler;
    {
      std::lock_guard lock(m_mutex);
      m_reports.push_back(request.body);
      // Copied out so that it runs without the lock: a handler may call reports(), which takes the
      // same mutex.
      handler = m_handler;
    }
    response.set_content("ok", "text/plain");
    if (handler)
      handler(request.body);
  });
  // Binding happens here and not on the thread, so the port is already open when the constructor
  // returns and a page can be requested at once.
  if (!m_server->bind_to_port("127.0.0.1", port)) {
    ADD_FAILURE() << "cannot listen on 127.0.0.1:" << port;
    return;
  }
  m_thread = std::thread([this] { m_server->listen_after_bind(); });
}

// stop() makes the listening call return, so it must come before the join. After a failed bind
// there is no thread to join.
PageServer::~PageServer() {
  m_server->stop();
  if (m_thread.joinable())
    m_thread.join();
}

std::vector<std::string> PageServer::reports() const {
  std::lock_guard lock(m_mutex);
  return m_reports;
}

void PageServer::on_report(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(m_mutex);
  m_handler = std::move(handler);
}

casement::AppConfig base_config(std::string identifier, std::string app_origin) {
  casement::AppConfig config;
  config.product_name = "Casement Test";
  config.version = "1.2.3";
  config.identifier = std::move(identifier);
  config.app_origin = *zorvi::url::Url::parse(app_origin);
  config.deep_link_schemes = {"zorvi"};
  config.access_rules = {{"main",
                          {"main"},
                          {app_origin, app_origin + "/*"},
                          {"core:default", "dialog:default", "opener:default", "process:default",
                           "updater:default", "background:default"}}};
  config.dev_trusted_ca_file = CASEMENT_TEST_PKI_DIR "/ca.pem";
  config.dev_server_certificate_file = CASEMENT_TEST_PKI_DIR "/server.pem";
  return config;
}

// False leaves the command to the caller; true means that it was answered and the loop told to
// end.
bool take_report(casement::AppHandle& app, casement::Invocation& call, casement::Json& report) {
  if (call.command != "report")
    return false;
  report = call.args;
  call.responder->resolve(nullptr);
  app.process()->exit(0);
  return true;
}

int run_app(casement::Builder builder, casement::AppConfig config, int timeout_seconds,
            std::vector<std::string> argv) {
  auto app = std::move(builder).build(std::move(config));
  if (!app) {
    ADD_FAILURE() << app.error().message;
    return -1;
  }
  // The time-out ends the loop from outside; the test then fails on the exit code.
  static bool timed_out;
  // The flag is static because the C callback captures nothing, so it keeps its value between runs
  // and must be reset.
  timed_out = false;
  guint timer = g_timeout_add_seconds(
      timeout_seconds,
      [](gpointer) -> gboolean {
        timed_out = true;
        g_application_quit(g_application_get_default());
        return G_SOURCE_REMOVE;
      },
      nullptr);
  // The pointers refer to the strings in `argv`, which stays alive during the run. The closing
  // null is not counted in the size passed on.
  std::vector<char*> raw;
  for (auto& arg : argv)
    raw.push_back(arg.data());
  raw.push_back(nullptr);
  int code = (*app)->run(static_cast<int>(argv.size()), raw.data());
  // A timer that fired has already removed itself, so only the other path removes it.
  if (timed_out)
    return 124;
  g_source_remove(timer);
  return code;
}

}  // namespace casement_test
