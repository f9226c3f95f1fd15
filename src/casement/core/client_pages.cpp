/*
 * Builds the words of the pages a window shows in place of the app, and the wait before each
 * automatic retry. load_failure_page puts together up to three paragraphs: a sentence around the
 * host from url_host, the dimmed reason from load_failure_reason, and what happens next, picked by
 * the kind of failure. crash_page needs a single paragraph. The functions work on their arguments
 * alone and keep no state, so the caller has to count the attempts it passes to retry_delay.
 */
#include "casement/core/client_pages.hpp"

#include <algorithm>
#include <utility>

namespace casement {

namespace {

PageParagraph plain(std::string text) {
  return {.before = std::move(text), .emphasis = {}, .after = {}, .detail = false};
}

PageParagraph naming(std::string before, std::string host, std::string after) {
  return {.before = std::move(before),
          .emphasis = std::move(host),
          .after = std::move(after),
          .detail = false};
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

OwnPage load_failure_page(const LoadFailurePage& failure, const ClientTexts& texts) {
  OwnPage page{.title = texts.unreachable, .paragraphs = {}, .action = "Try again"};
  // Without a host, as for "about:blank", the sentence is left out, since it would end in nothing;
  // the reason and the next step still follow.
  if (std::string host = url_host(failure.url); !host.empty()) {
    switch (failure.kind) {
      case LoadFailure::ServerError:
        // The server did answer here, so the "could not connect" wording of the other kinds would
        // be untrue.
        page.paragraphs.push_back(naming("", host, " answered, but could not send the page."));
        break;
      case LoadFailure::Tls:
        page.paragraphs.push_back(naming(texts.could_not_connect_securely + " ", host, "."));
        break;
      default:
        page.paragraphs.push_back(naming(texts.could_not_connect + " ", host, "."));
    }
  }
  PageParagraph reason = plain(load_failure_reason(failure));
  reason.detail = true;
  page.paragraphs.push_back(std::move(reason));
  // All three choices are members of `texts`, so the reference binds to one of them without a
  // copy; plain() then takes its own.
  const std::string& next = failure.kind == LoadFailure::Tls ? texts.waits_for_valid_certificate
                            : failure.kind == LoadFailure::ServerError ? texts.retries_in_a_moment
                                                                       : texts.retries_when_back;
  page.paragraphs.push_back(plain(next));
  return page;
}

OwnPage crash_page(const ClientTexts& texts) {
  return {.title = texts.crashed, .paragraphs = {plain(texts.crash_detail)}, .action = "Reload"};
}

std::chrono::seconds retry_delay(int attempt) {
  // The clamp also keeps the shift in range, however long the retries go on. Attempt 5 gives 32
  // seconds, attempt 6 gives 64 cut to 60, and 0 or a negative number counts as the first attempt,
  // 2 seconds.
  int exponent = std::clamp(attempt, 1, 6);  // 2^6 = 64 is already past the cap
  return std::chrono::seconds(std::min(1 << exponent, 60));
}

}  // namespace casement
