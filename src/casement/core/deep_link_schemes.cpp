/*
 * Recognises deep links by the text before the first colon: the constructor folds the known
 * schemes to lower case, the match checks that text for scheme syntax and looks it up among them,
 * and the argument filter reuses the match.
 */
#include "casement/core/deep_link_schemes.hpp"

#include <algorithm>

#include "foundation/ascii.hpp"

namespace casement {

namespace {

// RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ).
bool is_scheme(std::string_view text) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.empty() || !alpha(text.front()))
    return false;
  return std::ranges::all_of(text, [&](char c) {
    return alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

}  // namespace

DeepLinkSchemes::DeepLinkSchemes(std::span<const std::string> schemes) {
  for (const auto& scheme : schemes)
    m_schemes.push_back(zorvi::ascii::to_lower(scheme));
}

bool DeepLinkSchemes::matches(std::string_view url) const {
  auto colon = url.find(':');
  // "/tmp/a:b" ends here, since "/tmp/a" does not start with a letter.
  if (colon == std::string_view::npos || !is_scheme(url.substr(0, colon)))
    return false;
  auto scheme = url.substr(0, colon);
  return std::ranges::any_of(
      m_schemes, [&](const std::string& known) { return zorvi::ascii::iequals(known, scheme); });
}

std::vector<std::string> DeepLinkSchemes::links_in(std::span<const std::string> argv) const {
  std::vector<std::string> links;
  // Starting at 1 also gives an empty list for an empty argv.
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (matches(argv[i]))
      links.push_back(argv[i]);
  }
  return links;
}

}  // namespace casement
