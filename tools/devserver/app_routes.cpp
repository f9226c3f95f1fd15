/*
 * Serves a web app's files from a root folder and appends posted reports to a file. A page request
 * goes through resolve() to a file on disk, falls back to the index page where page routes are on,
 * and picks up the driver tag and a policy header where these apply. The handlers share one
 * options object, kept alive by the shared_ptr they capture. The catch-all GET is registered last
 * because cpp-httplib tries patterns in registration order.
 */
#include "app_routes.hpp"

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace zorvi::devserver {
namespace {

// The lookup is case-sensitive, so "a.HTML" gets application/octet-stream, like a file with no
// extension.
std::string media_type_for(const std::filesystem::path& file) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".wasm", "application/wasm"},
      {".woff2", "font/woff2"},
  };
  auto it = types.find(file.extension().string());
  return it == types.end() ? "application/octet-stream" : it->second;
}

std::optional<std::string> read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Maps a decoded URL path onto a regular file under `root`, refusing anything that would
// leave it ("..", NUL, symbolic links pointing outside).
std::optional<std::filesystem::path> resolve(const std::filesystem::path& root,
                                             const std::string& url_path) {
  if (url_path.empty() || url_path.front() != '/' || url_path.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  std::filesystem::path relative;
  // Empty and "." segments drop out, so "/a//./b" becomes "a/b", while "/" leaves the path empty
  // and resolves to the root itself.
  std::istringstream segments(url_path.substr(1));
  for (std::string segment; std::getline(segments, segment, '/');) {
    if (segment == "..")
      return std::nullopt;
    if (segment.empty() || segment == ".")
      continue;
    relative /= segment;
  }
  std::error_code error;
  auto file = std::filesystem::weakly_canonical(root / relative, error);
  if (error)
    return std::nullopt;
  if (std::filesystem::is_directory(file, error))
    file /= "index.html";
  // Comparing by component rather than as text tells a sibling folder apart: with root /srv/app,
  // the file /srv/application/x mismatches at "app", so root_end stops short of the end.
  auto [root_end, file_it] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  if (root_end != root.end())
    return std::nullopt;
  if (!std::filesystem::is_regular_file(file, error))
    return std::nullopt;
  return file;
}

std::string with_driver_script(std::string html) {
  static constexpr std::string_view tag = "<script src=\"/__e2e.js\"></script>\n";
  // The last "</body>" counts, since the same text may occur earlier inside a script; a page
  // without one gets the tag at its end.
  size_t body_end = html.rfind("</body>");
  html.insert(body_end == std::string::npos ? html.size() : body_end, tag);
  return html;
}

}  // namespace

void add_app_routes(OriginServer& server, AppRoutesOptions options) {
  std::error_code error;
  // Has to run before options is moved from below. resolve() compares this path with one whose
  // symbolic links are resolved, so the root needs the same form.
  auto root = std::filesystem::weakly_canonical(options.root, error);
  auto shared = std::make_shared<AppRoutesOptions>(std::move(options));
  shared->root = error ? shared->root : root;
  auto report_mutex = std::make_shared<std::mutex>();

  server.http().Post("/__report", [shared, report_mutex](const httplib::Request& request,
                                                         httplib::Response& response) {
    response.status = 204;
    if (!shared->report_file)
      return;
    // One report, one line: line breaks inside the body would split it.
    std::string line = request.body;
    for (char& c : line) {
      if (c == '\n' || c == '\r')
        c = ' ';
    }
    // Handlers can run on several server threads at once; the lock keeps one report's line from
    // mixing with another's.
    std::lock_guard lock(*report_mutex);
    std::ofstream out(*shared->report_file, std::ios::app | std::ios::binary);
    out << line << '\n';
    // Flushing here makes a failed write show in the stream state before the status is decided.
    out.flush();
    if (!out)
      response.status = 500;
  });

  if (shared->e2e_driver) {
    server.http().Get("/__e2e.js", [shared](const httplib::Request&, httplib::Response& response) {
      auto script = read_file(*shared->e2e_driver);
      if (!script) {
        response.status = 404;
        return;
      }
      response.set_header("Cache-Control", "no-store");
      response.set_content(*script, "text/javascript; charset=utf-8");
    });
  }

  server.http().Get(".*", [shared](const httplib::Request& request, httplib::Response& response) {
    auto file = resolve(shared->root, request.path);
    // With page routes on, "/users/42" has no extension and gets the index page, while a missing
    // "/app.js" stays a 404.
    if (!file && shared->page_routes && std::filesystem::path(request.path).extension().empty()) {
      file = resolve(shared->root, "/index.html");
    }
    std::optional<std::string> content;
    if (file)
      content = read_file(*file);
    if (!content) {
      response.status = 404;
      response.set_content("not found", "text/plain");
      return;
    }
    if (shared->page_status && media_type_for(*file).starts_with("text/html")) {
      response.status = *shared->page_status;
      response.set_header("Cache-Control", "no-store");
      response.set_content("The app server is failing on purpose (--page-status).\n",
                           "text/plain; charset=utf-8");
      return;
    }
    if (shared->e2e_driver && file->filename() == "index.html") {
      content = with_driver_script(std::move(*content));
    }
    // A page may come with its own Content-Security-Policy, kept in a neighbouring ".csp" file.
    auto policy_file = *file;
    policy_file += ".csp";
    if (auto policy = read_file(policy_file)) {
      // Text files often end with a line break, which a header value cannot hold; a policy with a
      // break left inside is not sent at all.
      while (!policy->empty() && (policy->back() == '\n' || policy->back() == '\r'))
        policy->pop_back();
      if (policy->find_first_of("\r\n") == std::string::npos)
        response.set_header("Content-Security-Policy", *policy);
    }
    // Pages under development change between runs; never let WebKit serve a stale copy.
    response.set_header("Cache-Control", "no-store");
    response.set_content(*content, media_type_for(*file));
  });
}

}  // namespace zorvi::devserver
