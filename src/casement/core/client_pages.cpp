#include "casement/core/client_pages.hpp"

#include <algorithm>

#include "foundation/text.hpp"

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
  if (zorvi::text::is_http_url(url))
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

ClientTexts ClientTexts::named(const std::string& app_name) {
  return {
      .app_name = app_name,
      .unreachable = app_name + " cannot reach the service",
      .could_not_connect = app_name + " could not connect to",
      .could_not_connect_securely = app_name + " could not connect securely to",
      .waits_for_valid_certificate =
          app_name + " will not connect until the server presents a valid certificate.",
      .retries_in_a_moment = app_name + " will try again by itself in a moment.",
      .retries_when_back = app_name + " will try again by itself when the connection is back.",
      .crashed = app_name + " stopped unexpectedly",
      .crash_detail = "The page stopped working twice in a short time.",
      .not_responding = app_name + " is not responding",
      .not_responding_detail =
          "The page is busy and does not answer. You can wait for it, or reload it.",
      .wait = "Wait",
      .reload = "Reload",
      .download_failed = app_name + " could not save the download",
      .disk_full = "There is not enough space on the disk.",
  };
}

std::string load_failure_html(const LoadFailurePage& failure, const ClientTexts& texts) {
  const std::string host = escape_html(url_host(failure.url));
  std::string body = "<h1>" + escape_html(texts.unreachable) + "</h1>";
  if (!host.empty()) {
    switch (failure.kind) {
      case LoadFailure::ServerError:
        body += "<p><strong>" + host + "</strong> answered, but could not send the page.</p>";
        break;
      case LoadFailure::Tls:
        body += "<p>" + escape_html(texts.could_not_connect_securely) + " <strong>" + host +
                "</strong>.</p>";
        break;
      default:
        body +=
            "<p>" + escape_html(texts.could_not_connect) + " <strong>" + host + "</strong>.</p>";
    }
  }
  body += "<p class=\"detail\">" + escape_html(load_failure_reason(failure)) + "</p>";
  const std::string& next = failure.kind == LoadFailure::Tls ? texts.waits_for_valid_certificate
                            : failure.kind == LoadFailure::ServerError ? texts.retries_in_a_moment
                                                                       : texts.retries_when_back;
  body += "<p>" + escape_html(next) + "</p>";
  body += "<a class=\"button\" id=\"try-again\" href=\"" + link_target(failure.url) +
          "\">Try again</a>";
  return page(texts.unreachable, body);
}

std::string crash_page_html(std::string_view url, const ClientTexts& texts) {
  std::string body =
      "<h1>" + escape_html(texts.crashed) + "</h1><p>" + escape_html(texts.crash_detail) +
      "</p><a class=\"button\" id=\"reload\" href=\"" + link_target(url) + "\">Reload</a>";
  return page(texts.crashed, body);
}

std::chrono::seconds retry_delay(int attempt) {
  int exponent = std::clamp(attempt, 1, 6);  // 2^6 = 64 is already past the cap
  return std::chrono::seconds(std::min(1 << exponent, 60));
}

}  // namespace casement
