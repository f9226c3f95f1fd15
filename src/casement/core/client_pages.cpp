#include "casement/core/client_pages.hpp"

#include <algorithm>

namespace casement {

namespace {

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Only http(s) URLs become links: anything else would let a hostile URL run as a script.
std::string link_target(std::string_view url) {
  if (url.starts_with("https://") || url.starts_with("http://"))
    return escape_html(url);
  return "about:blank";
}

// No scripts, no outside resources: the page can do nothing but follow its one link.
std::string page(std::string_view title, std::string_view body) {
  std::string html =
      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
      "style-src 'unsafe-inline'\">"
      "<title>";
  html += escape_html(title);
  html +=
      "</title><style>"
      "body{font-family:system-ui,sans-serif;background:#f6f7f9;color:#1d2330;margin:0;"
      "display:flex;align-items:center;justify-content:center;min-height:100vh}"
      "main{max-width:34rem;padding:2rem}h1{font-size:1.6rem;margin:0 0 1rem}"
      "p{line-height:1.5;margin:0 0 .75rem}.detail{color:#5a6272}"
      "a.button{display:inline-block;margin-top:1rem;padding:.6rem 1.4rem;border-radius:6px;"
      "background:#2d5bd7;color:#fff;text-decoration:none;font-weight:600}"
      "</style></head><body><main>";
  html += body;
  html += "</main></body></html>";
  return html;
}

}  // namespace

std::string url_host(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos)
    return {};
  auto rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos)
    rest = rest.substr(at + 1);
  return std::string(rest);
}

std::string load_failure_reason(const LoadFailurePage& failure) {
  switch (failure.kind) {
    case LoadFailure::Offline:
      return "This computer is not connected to a network.";
    case LoadFailure::HostNotFound:
      return "The server's name could not be found.";
    case LoadFailure::Refused:
      return "The connection was refused.";
    case LoadFailure::TimedOut:
      return "The server took too long to answer.";
    case LoadFailure::Tls:
      return "The server's certificate is not valid, so the connection is not secure.";
    case LoadFailure::ServerError:
      return "The server had a problem (HTTP " + std::to_string(failure.http_status) + ").";
    case LoadFailure::Other:
      break;
  }
  return "The page could not be loaded.";
}

std::string load_failure_html(const LoadFailurePage& failure) {
  const std::string host = escape_html(url_host(failure.url));
  std::string body = "<h1>Zorvi cannot reach the service</h1>";
  if (!host.empty()) {
    switch (failure.kind) {
      case LoadFailure::ServerError:
        body += "<p><strong>" + host + "</strong> answered, but could not send the page.</p>";
        break;
      case LoadFailure::Tls:
        body += "<p>Zorvi could not connect securely to <strong>" + host + "</strong>.</p>";
        break;
      default:
        body += "<p>Zorvi could not connect to <strong>" + host + "</strong>.</p>";
    }
  }
  body += "<p class=\"detail\">" + escape_html(load_failure_reason(failure)) + "</p>";
  switch (failure.kind) {
    case LoadFailure::Tls:
      body += "<p>Zorvi will not connect until the server presents a valid certificate.</p>";
      break;
    case LoadFailure::ServerError:
      body += "<p>Zorvi will try again by itself in a moment.</p>";
      break;
    default:
      body += "<p>Zorvi will try again by itself when the connection is back.</p>";
  }
  body += "<a class=\"button\" id=\"try-again\" href=\"" + link_target(failure.url) +
          "\">Try again</a>";
  return page("Zorvi cannot reach the service", body);
}

std::string crash_page_html(std::string_view url) {
  std::string body =
      "<h1>Zorvi stopped unexpectedly</h1>"
      "<p>The page stopped working twice in a short time. Your sign-in is kept.</p>"
      "<a class=\"button\" id=\"reload\" href=\"" +
      link_target(url) + "\">Reload</a>";
  return page("Zorvi stopped unexpectedly", body);
}

std::chrono::seconds retry_delay(int attempt) {
  int exponent = std::clamp(attempt, 1, 6);  // 2^6 = 64 is already past the cap
  return std::chrono::seconds(std::min(1 << exponent, 60));
}

}  // namespace casement
