#pragma once

// What a desktop client window shows in place of the app when it cannot show the app: a load
// failure (with automatic retries) and a web process that keeps crashing. The window draws
// these with native widgets, so that assistive technology reads them; here is only what they
// say, in plain text.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "casement/core/client_texts.hpp"

namespace casement {

enum class LoadFailure { Offline, HostNotFound, Refused, TimedOut, Tls, ServerError, Other };

struct LoadFailurePage {
  LoadFailure kind = LoadFailure::Other;
  std::string url;      // the page that failed; "Try again" loads it again
  int http_status = 0;  // ServerError only
};

// One paragraph of a window's own page. `emphasis` (a host name) stands out between the two
// plain parts.
struct PageParagraph {
  std::string before;
  std::string emphasis;
  std::string after;
  // Set for the secondary line (the reason), shown dimmed.
  bool detail = false;

  std::string text() const { return before + emphasis + after; }
  bool operator==(const PageParagraph&) const = default;
};

// A window's own page: its heading, what it says and its one button, which loads the page
// that failed again.
struct OwnPage {
  std::string title;
  std::vector<PageParagraph> paragraphs;
  std::string action;
};

// A short reason in plain words, e.g. "The connection was refused."
std::string load_failure_reason(const LoadFailurePage& failure);

// The error page. A TLS failure offers no way past the certificate, only "Try again".
OwnPage load_failure_page(const LoadFailurePage& failure, const ClientTexts& texts);

// The page shown when the web process crashed twice within a minute.
OwnPage crash_page(const ClientTexts& texts);

// The wait before automatic retry `attempt` (1 for the first): 2, 4, 8, ... seconds, capped at
// 60.
std::chrono::seconds retry_delay(int attempt);

// The host (and port) of a URL, for the error page; empty when it has none.
std::string url_host(std::string_view url);

}  // namespace casement
