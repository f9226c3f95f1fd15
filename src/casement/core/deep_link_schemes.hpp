#pragma once

// The application's deep-link schemes, and the one rule that says whether a URL is one of its
// deep links.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace casement {

class DeepLinkSchemes {
 public:
  DeepLinkSchemes() = default;
  // Schemes without ":", in any case.
  explicit DeepLinkSchemes(std::span<const std::string> schemes);

  // True when `url` begins with a scheme and ":", and that scheme is one of these, ignoring
  // ASCII case. Nothing else of the URL is looked at.
  bool matches(std::string_view url) const;

  // The arguments after the program name (argv[0]) that are deep links, in order.
  std::vector<std::string> links_in(std::span<const std::string> argv) const;

  // The schemes, lower-case.
  const std::vector<std::string>& names() const { return m_schemes; }

 private:
  std::vector<std::string> m_schemes;
};

}  // namespace casement
