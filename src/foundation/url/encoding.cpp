/*
 * Undoes percent-encoding byte by byte; the result may be ill-formed UTF-8, so callers that need
 * text check it.
 */
#include "foundation/url/encoding.hpp"

namespace zorvi::url::detail {

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(input[i]);
    // Both digits must lie inside the input: "%4" at the end stays as written.
    if (c == '%' && i + 2 < input.size()) {
      int hi = hex_value(static_cast<unsigned char>(input[i + 1]));
      int lo = hex_value(static_cast<unsigned char>(input[i + 2]));
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

}  // namespace zorvi::url::detail
