#pragma once

#include <filesystem>
#include <optional>

#include "origin_server.hpp"

namespace zorvi::devserver {

struct AppRoutesOptions {
  std::filesystem::path root;                        // static files
  std::optional<std::filesystem::path> report_file;  // POST /__report appends here
  std::optional<std::filesystem::path> e2e_driver;   // served as /__e2e.js, loaded by index.html
  // The demo app is one page for every route: a path without a file extension that names no
  // file gets index.html (deep links open such routes).
  bool page_routes = false;
  // Every HTML page is answered with this server error instead (scripts and other files are
  // served as usual), as by an app server that is up but failing.
  std::optional<int> page_status;
};

// The app origin: POST /__report, the optional test driver script, and static files.
void add_app_routes(OriginServer& server, AppRoutesOptions options);

}  // namespace zorvi::devserver
