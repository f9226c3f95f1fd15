#pragma once

#include <algorithm>
#include <string>
#include <string_view>

// ASCII case folding for protocol text (schemes, header names, media types). Only A-Z change:
// unlike std::tolower, the result never depends on the process locale, and bytes of UTF-8
// sequences pass through untouched.
namespace zorvi::ascii {

constexpr char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

inline void lower_in_place(std::string& text) {
  for (char& c : text)
    c = lower(c);
}

inline std::string to_lower(std::string_view text) {
  std::string out(text);
  lower_in_place(out);
  return out;
}

constexpr bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace zorvi::ascii
