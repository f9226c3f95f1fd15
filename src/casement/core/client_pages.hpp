#pragma once

// The pages a desktop client window shows in place of the app when it cannot show the app: a
// load failure (with automatic retries) and a web process that keeps crashing. Both are plain
// HTML without scripts; their only action is a link back to the page that failed.

#include <chrono>
#include <string>
#include <string_view>

#include "casement/core/client_texts.hpp"

namespace casement {

enum class LoadFailure { Offline, HostNotFound, Refused, TimedOut, Tls, ServerError, Other };

struct LoadFailurePage {
  LoadFailure kind = LoadFailure::Other;
  std::string url;      // the page that failed; "Try again" loads it again
  int http_status = 0;  // ServerError only
};

// A short reason in plain words, e.g. "The connection was refused."
std::string load_failure_reason(const LoadFailurePage& failure);

// The whole error page. A TLS failure offers no way past the certificate, only "Try again".
std::string load_failure_html(const LoadFailurePage& failure, const ClientTexts& texts);

// The page shown when the web process crashed twice within a minute.
std::string crash_page_html(std::string_view url, const ClientTexts& texts);

// The wait before automatic retry `attempt` (1 for the first): 2, 4, 8, ... seconds, capped at
// 60.
std::chrono::seconds retry_delay(int attempt);

// The host (and port) of a URL, for the error page; empty when it has none.
std::string url_host(std::string_view url);

}  // namespace casement
