#pragma once

// The round-trip property the fuzzer and the corpus replay both check: whatever parses serializes
// to an href that parses again to the same href, against no base and against a few bases; and
// form-urlencoded pairs survive serialize then parse unchanged.

#include <optional>
#include <string>
#include <string_view>

#include "foundation/url/url.hpp"

namespace zorvi::url::fuzz {

// Returns a description of the first violation, or nothing.
inline std::optional<std::string> check_round_trip(std::string_view input) {
  static const char* const kBases[] = {
      nullptr,
      "https://127.0.0.1:47801/notes/42?x=1#top",
      "zorvi://notes/42/a",
      "file:///C:/dir/file",
      "sc:opaque",
  };
  for (const char* base_text : kBases) {
    std::optional<Url> base;
    if (base_text != nullptr) {
      base = *Url::parse(base_text);
    }
    auto url = Url::parse(input, base ? &*base : nullptr);
    if (!url) {
      continue;
    }
    const std::string href = url->href();
    auto again = Url::parse(href);
    if (!again) {
      return "href does not parse again: " + href + " (" + again.error().message + ")";
    }
    if (again->href() != href) {
      return "href changed on reparse: " + href + " -> " + again->href();
    }
    // The getters must agree with each other on the reparsed URL too.
    if (again->origin() != url->origin() || again->pathname() != url->pathname() ||
        again->search() != url->search() || again->hash() != url->hash() ||
        again->host() != url->host()) {
      return "components changed on reparse: " + href;
    }
  }
  auto pairs = form_urlencoded::parse(input);
  auto text = form_urlencoded::serialize(pairs);
  if (form_urlencoded::parse(text) != pairs) {
    return "form-urlencoded pairs changed on round trip: " + text;
  }
  return std::nullopt;
}

}  // namespace zorvi::url::fuzz
