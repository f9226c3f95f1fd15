#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/ascii.hpp"

// Small text rules that several layers share, so that each is written once.
namespace zorvi::text {

// Spaces and tabs off both ends: the optional white space HTTP allows around field values and
// parameters. Other control characters stay, so that a checker after this still sees them.
constexpr std::string_view trim_blank(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

// The pieces between the separators: any one character of `separators` ends a piece. Empty
// pieces are kept, so n separators always give n + 1 pieces and "" gives one empty piece.
inline std::vector<std::string_view> split(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find_first_of(separators, start);
    pieces.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos)
      return pieces;
    start = end + 1;
  }
}

// The pieces with `separator` between each two of them.
template <typename Range>
std::string join(const Range& pieces, std::string_view separator) {
  std::string out;
  bool first = true;
  for (const auto& piece : pieces) {
    if (!first)
      out += separator;
    first = false;
    out += piece;
  }
  return out;
}

// True when the URL's scheme (the text before its first colon) is http or https, in any case.
constexpr bool is_http_url(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos)
    return false;
  const std::string_view scheme = url.substr(0, colon);
  return ascii::iequals(scheme, "http") || ascii::iequals(scheme, "https");
}

}  // namespace zorvi::text
