// The development server: the app, API and foreign origins over HTTPS on loopback, for the
// demo, for manual work on the shell and for the tests.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_files.hpp"
#include "app_routes.hpp"
#include "demo_api.hpp"
#include "diag_routes.hpp"
#include "foundation/log.hpp"
#include "hostile_routes.hpp"
#include "http_util.hpp"
#include "identity_provider.hpp"
#include "origin_server.hpp"
#include "update_routes.hpp"

namespace {

using namespace zorvi::devserver;

// Everything the command line can set. Ports, certificate, key and demo folder start from
// build-time macros. An empty optional means the flag was not given, which is how main() chooses
// between the --static folder and the demo folder.
struct Options {
  int app_port = ZORVI_DEV_APP_PORT;
  int api_port = ZORVI_DEV_API_PORT;
  int foreign_port = ZORVI_DEV_FOREIGN_PORT;
  std::string cert = ZORVI_DEV_PKI_DIR "/server.pem";
  std::string key = ZORVI_DEV_PKI_DIR "/server.key";
  std::optional<std::filesystem::path> static_dir;
  std::filesystem::path demo_dir = ZORVI_DEV_DEMO_DIR;
  std::optional<std::filesystem::path> report_file;
  std::optional<std::filesystem::path> e2e_driver;
  std::optional<std::filesystem::path> updates_dir;
  std::optional<std::filesystem::path> api_files_dir;
  std::optional<std::string> consent_frame_token;
  std::optional<int> page_status;
  DemoApiOptions demo;
};

constexpr std::string_view usage =
    "usage: zorvi-devserver [--app-port N] [--api-port N] [--foreign-port N]\n"
    "                       [--cert PEM] [--key PEM] [--static DIR] [--demo-dir DIR]\n"
    "                       [--report FILE] [--e2e-driver FILE] [--updates DIR]\n"
    "                       [--api-files DIR]\n"
    "                       [--page-status 500-599]\n"
    "                       [--demo-password TEXT]\n"
    "                       [--canary-token TEXT --canary-expiry RFC3339]\n"
    "                       [--consent-frame-token TEXT]\n";

// Parses into a long long and checks the range before narrowing, so 4294967739 is refused instead
// of wrapping to 443 in an int. Port 0 passes the check. On failure `port` keeps its old value.
bool parse_port(std::string_view text, int& port) {
  long long value = 0;
  if (!parse_int(text, value) || value < 0 || value > 65535)
    return false;
  port = static_cast<int>(value);
  return true;
}

// Reads the arguments strictly in pairs, flag then value, so a value may itself begin with dashes
// and a repeated flag keeps its last value. An empty result stands for --help as well as for an
// error; main() answers both with the usage text and exit status 2.
std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (flag == "--help" || flag == "-h")
      return std::nullopt;
    if (i + 1 >= argc) {
      std::fprintf(stderr, "zorvi-devserver: %s needs a value\n", argv[i]);
      return std::nullopt;
    }
    // Steps past the value, so from here on argv[i - 1] is the flag, which is what the messages
    // below print.
    std::string_view value = argv[++i];
    bool ok = true;
    if (flag == "--app-port") {
      ok = parse_port(value, options.app_port);
    } else if (flag == "--api-port") {
      ok = parse_port(value, options.api_port);
    } else if (flag == "--foreign-port") {
      ok = parse_port(value, options.foreign_port);
    } else if (flag == "--cert") {
      options.cert = value;
    } else if (flag == "--key") {
      options.key = value;
    } else if (flag == "--static") {
      options.static_dir = value;
    } else if (flag == "--demo-dir") {
      options.demo_dir = value;
    } else if (flag == "--report") {
      options.report_file = value;
    } else if (flag == "--e2e-driver") {
      options.e2e_driver = value;
    } else if (flag == "--updates") {
      options.updates_dir = value;
    } else if (flag == "--api-files") {
      options.api_files_dir = value;
    } else if (flag == "--page-status") {
      long long code = 0;
      ok = parse_int(value, code) && code >= 500 && code <= 599;
      // Stored even when out of range; the `ok` check after the chain then discards the whole
      // Options object.
      options.page_status = static_cast<int>(code);
    } else if (flag == "--demo-password") {
      options.demo.password = value;
      ok = !value.empty();
    } else if (flag == "--canary-token") {
      options.demo.canary_token = value;
      ok = !value.empty();
    } else if (flag == "--canary-expiry") {
      options.demo.canary_expiry = value;
    } else if (flag == "--consent-frame-token") {
      options.consent_frame_token = value;
      ok = !value.empty();
    } else {
      std::fprintf(stderr, "zorvi-devserver: unknown option %s\n", argv[i - 1]);
      return std::nullopt;
    }
    if (!ok) {
      std::fprintf(stderr, "zorvi-devserver: bad value for %s\n", argv[i - 1]);
      return std::nullopt;
    }
  }
  // Checked after the loop so that the two flags may come in either order.
  if (options.demo.canary_expiry && !options.demo.canary_token) {
    std::fprintf(stderr, "zorvi-devserver: --canary-expiry needs --canary-token\n");
    return std::nullopt;
  }
  return options;
}

// Builds the origin as scheme, host and port with no trailing slash, because browsers compare it
// with Access-Control-Allow-Origin as exact text. The host is the same numeric one that
// OriginServer::bind() listens on; a host name in its place would be a different origin.
std::string loopback_origin(int port) {
  return "https://127.0.0.1:" + std::to_string(port);
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    std::fputs(usage.data(), stderr);
    return 2;
  }

  // Termination requests are taken by sigwait below; every thread started from here on
  // inherits the blocked mask, so none of them is interrupted by one.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Writing to a connection that the client has closed would otherwise raise SIGPIPE and end the
  // process; with the signal ignored, the write fails with an error instead.
  signal(SIGPIPE, SIG_IGN);

  const std::string app_origin = loopback_origin(options->app_port);
  // Declared before the servers so that it outlives them, since their routes are handed a
  // reference to it.
  StopSignal stop;
  // All three servers get the app origin: the API and foreign ones name it in their CORS headers.
  OriginServer app(OriginKind::app, options->cert, options->key, app_origin);
  OriginServer api(OriginKind::api, options->cert, options->key, app_origin);
  OriginServer foreign(OriginKind::foreign, options->cert, options->key, app_origin);
  if (!app.valid() || !api.valid() || !foreign.valid()) {
    std::fprintf(stderr, "zorvi-devserver: cannot load certificate %s and key %s\n",
                 options->cert.c_str(), options->key.c_str());
    return 1;
  }

  // A --static folder replaces the demo folder as the root and also switches `page_routes` off.
  add_app_routes(app, {.root = options->static_dir.value_or(options->demo_dir),
                       .report_file = options->report_file,
                       .e2e_driver = options->e2e_driver,
                       .page_routes = !options->static_dir,
                       .page_status = options->page_status});
  // IdentityProvider keeps a reference to this object, so it has to be declared first.
  DemoApi demo(options->demo);
  demo.add_routes(api);
  IdentityProvider identity(demo,
                            {.app = app_origin,
                             .api = loopback_origin(options->api_port),
                             .foreign = loopback_origin(options->foreign_port)},
                            options->consent_frame_token);
  identity.add_api_routes(api);
  identity.add_foreign_routes(foreign);
  add_update_routes(api, options->updates_dir);
  add_api_file_routes(api, options->api_files_dir);
  add_diag_routes(api, stop);
  add_hostile_routes(api, stop);
  add_diag_routes(foreign, stop);
  add_hostile_routes(foreign, stop);

  // Holds a reference, so the copies made by the loop below still bind the servers above.
  struct Binding {
    OriginServer& server;
    int port;
  };
  // Every port is bound before any server starts, so a port already in use ends the program with
  // status 1 before a request is handled. Clients that connect between bind() and start() wait in
  // the queue.
  for (Binding binding : {Binding{app, options->app_port}, Binding{api, options->api_port},
                          Binding{foreign, options->foreign_port}}) {
    if (!binding.server.bind(binding.port)) {
      std::fprintf(stderr, "zorvi-devserver: cannot listen on 127.0.0.1:%d\n", binding.port);
      return 1;
    }
  }
  app.start();
  api.start();
  foreign.start();

  zorvi::log::line("[devserver] app origin ", app_origin, " serving ",
                   options->static_dir.value_or(options->demo_dir).string());
  zorvi::log::line("[devserver] api origin ", loopback_origin(options->api_port));
  zorvi::log::line("[devserver] foreign origin ", loopback_origin(options->foreign_port));
  zorvi::log::line("[devserver] demo sign-in: ", demo.email(), " / ", demo.password());
  zorvi::log::line("[devserver] ready");

  int received = 0;
  // A signal that arrived during the setup above stayed pending because it was blocked, so
  // sigwait() returns at once in that case.
  sigwait(&stop_signals, &received);
  zorvi::log::line("[devserver] stopping");
  // Comes before the stops: they join the server threads, which would otherwise have to sit out
  // any handler still waiting on this signal.
  stop.trigger();
  // The destructors stop the servers too, but `identity` and `demo` are declared later and so
  // destroyed earlier. Stopping here ends request handling while both still exist.
  app.stop();
  api.stop();
  foreign.stop();
  zorvi::log::line("[devserver] stopped");
  return 0;
}
