// Parses a corpus of URLs the shell meets (app pages, API calls with queries, deep links) with
// our parser and with libcurl's URL API, in the same run. Compare the two items_per_second.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/url/url.hpp"

namespace {

// Built on the first call and returned by reference after that. Both benchmarks call it before
// their timed loop, so building the 24 strings is not measured, and both parse the same text in
// the same order.
const std::vector<std::string>& corpus() {
  static const std::vector<std::string> urls = {
      "https://app.zorvi.example/",
      "https://app.zorvi.example/notes",
      "https://app.zorvi.example/notes/42",
      "https://app.zorvi.example/notes/42/edit?tab=history#rev-17",
      "https://app.zorvi.example/workspaces/acme/boards/9f3c2a/cards/1207",
      "https://app.zorvi.example/settings/profile?section=security",
      "https://app.zorvi.example/search?q=quarterly+report&sort=recent&page=2",
      "https://app.zorvi.example/assets/app.4f9a1c.js",
      "https://127.0.0.1:47801/notes/42?x=1",
      "https://api.zorvi.example/api/v1/notes?limit=50&cursor=eyJpZCI6MTIzfQ%3D%3D",
      "https://api.zorvi.example/api/v1/notes/42/comments?include=author,reactions",
      "https://api.zorvi.example/api/v1/auth/sign_in/app",
      "https://api.zorvi.example/api/v1/auth/logout",
      "https://api.zorvi.example/api/v1/search?q=caf%C3%A9%20menu&types=note&types=file",
      "https://api.zorvi.example/api/v1/files/upload?folder=%2Fprojects%2F2026&overwrite=false",
      "https://api.zorvi.example:8443/api/v2/events?since=2026-12-16T14%3A00%3A00Z",
      "https://127.0.0.1:47802/api/v1/auth/sign_in/"
      "google?redirect_uri=zorvi%3A%2F%2Fauth%2Fcallback",
      "https://accounts.google.example/o/oauth2/v2/auth?client_id=123.apps&response_type=code"
      "&scope=openid%20email&state=af0ifjsldkj&redirect_uri=https%3A%2F%2Fapi.zorvi.example",
      "zorvi://notes/42?x=1",
      "zorvi://notes/42/edit#comment-9",
      "zorvi://auth/callback?access_token=abc.def.ghi&expires_at=2026-12-31T00%3A00%3A00Z",
      "zorvi://workspaces/acme/boards/9f3c2a?view=kanban",
      "zorvi://settings",
      "http://localhost:8080/health",
  };
  return urls;
}

void BM_zorvi_url_parse(benchmark::State& state) {
  const auto& urls = corpus();
  for (auto _ : state) {
    for (const auto& text : urls) {
      auto url = zorvi::url::Url::parse(text);
      // The result is handed to the library so that the optimiser cannot drop the parse as unused
      // work. Destroying the parsed value falls inside the timed loop too.
      benchmark::DoNotOptimize(url);
    }
  }
  // Counts URLs, not passes over the corpus: 1000 iterations over 24 strings report 24000 items.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * urls.size()));
}
BENCHMARK(BM_zorvi_url_parse);

struct CurlUrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

void BM_curl_url_set(benchmark::State& state) {
  const auto& urls = corpus();
  // One handle serves the whole run, so its allocation is not timed. The corpus strings are
  // absolute URLs, and setting one replaces what the handle held; a relative string would be
  // resolved against the URL before it.
  std::unique_ptr<CURLU, CurlUrlDeleter> handle(curl_url());
  for (auto _ : state) {
    for (const auto& text : urls) {
      CURLUcode code =
          curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
      benchmark::DoNotOptimize(code);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * urls.size()));
}
BENCHMARK(BM_curl_url_set);

}  // namespace

BENCHMARK_MAIN();
